#include "main/args.h"
#include "main/utf8.h"

namespace ts {

namespace {

int kept_argc = 0;
char** kept_argv = nullptr;

}  // namespace

void keep_process_args(int argc, char** argv) {
  kept_argc = argc;
  kept_argv = argv;
}

std::vector<Path> arg_list() {
  std::vector<Path> elements;
  for (int i = 0; i < kept_argc && kept_argv[i] != nullptr; ++i) {
    elements.emplace_back(std::string_view(kept_argv[i]));
  }
  // A process may be started with no arguments at all, not even its name.
  if (elements.empty()) elements.emplace_back();
  return elements;
}

std::optional<std::string> arg_text(const Path& element) {
  if (!is_valid_utf8(element.bytes())) return std::nullopt;
  return std::string(element.bytes());
}

}  // namespace ts
