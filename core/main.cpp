/*
 * Entry point: exits with the status run_helper returns.
 */
#include "cli.h"

int main(int argc, char** argv) { return qorvane::run_helper(argc, argv); }
