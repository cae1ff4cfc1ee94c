// velmora: the server program. Commands: serve (default), migrate up|status, version.
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: velmora [serve | migrate up | migrate status | version]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "serve";
  if (cmd == "version" || cmd == "--version") {
    std::printf("velmora %s\n", VELMORA_VERSION);
    return 0;
  }
  if (cmd == "serve") {
    std::fprintf(stderr, "velmora: the server is not built yet; only 'velmora version' works\n");
    return 1;
  }
  if (cmd == "migrate") {
    std::fprintf(stderr, "velmora: migrations are not built yet\n");
    return 1;
  }
  return Usage();
}
