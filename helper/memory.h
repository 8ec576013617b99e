// How the helper's heap is laid out: the process-wide memory settings.
#pragma once

namespace qorvane {

// Keeps the heap in one advised region so the kernel can back it with huge
// pages: a large node store builds a tree of tens of MiB in small pieces,
// and where huge pages come only on request (transparent huge pages set to
// "madvise"), the first touch of each 4 KiB page cost more than the work on
// it. Freed memory stays in the heap for the next text. Call once, first.
// With glibc only; elsewhere it does nothing.
void use_huge_page_heap();

}  // namespace qorvane
