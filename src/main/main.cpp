#include "main/args.h"
#include "main/entry.h"

int main(int argc, char** argv) {
  ts::keep_process_args(argc, argv);
  return ts::run();
}
