/*
 * Entry point: passes the command line to run_helper and returns its exit status.
 */
#include "helper/command_line.h"

int main(int argc, char** argv) {
  return qorvane::run_helper(argc, argv);
}
