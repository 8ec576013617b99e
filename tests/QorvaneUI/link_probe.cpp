// A program of one library and nothing else: its dynamic section shows what
// that library links.
int main() {
  return 0;
}
