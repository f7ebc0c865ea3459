// Stands in for a release's executable in update tests: `--version` prints "velnor " and the text of
// VELNOR_STUB_VERSION; with VELNOR_STUB_SILENT set it prints nothing and waits until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (std::getenv("VELNOR_STUB_SILENT")) {
        for (;;) pause();
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        const char* version = std::getenv("VELNOR_STUB_VERSION");
        std::printf("velnor %s\n", version ? version : "");
        return 0;
    }
    std::fprintf(stderr, "usage: velnor-version-stub --version\n");
    return 2;
}
