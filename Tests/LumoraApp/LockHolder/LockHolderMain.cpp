// A second process for the workspace lock tests: opens a download workspace on the folder named
// by its first argument with the manifest bytes of its second, then reports on standard output:
// "locked" (and holds the workspace until standard input ends), "busy" when another opener holds
// it (exit status 2), or "failed: <reason>" (exit status 3).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "LumoraApp/NativeModelPackDownloadWorkspace.h"
#include "Platform/Foundation/FileSystemError.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  try {
    Lumora::NativeModelPackDownloadWorkspace workspace(argv[1], argv[2]);
    std::puts("locked");
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    workspace.close();
    return 0;
  } catch (const Platform::FileSystemError& error) {
    if (error.code() == EWOULDBLOCK) {
      std::puts("busy");
      return 2;
    }
    std::printf("failed: %s\n", error.what());
    return 3;
  } catch (const std::exception& error) {
    std::printf("failed: %s\n", error.what());
    return 3;
  }
}
