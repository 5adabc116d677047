// The run's reaper (run_reaper_linux.cpp, built as a small static program of
// its own, without sanitizers) carried inside every program that starts
// children: its executable's bytes, embedded here at build time, are what
// reaper_server_client_linux.cpp starts each run's reaper from. So a program
// needs nothing of the build tree at run time, wherever it is copied or
// installed.
//
// The build names the reaper's file as PLATFORM_REAPER_IMAGE and compiles
// this file again whenever the reaper is rebuilt (platform/CMakeLists.txt).
#include "platform/detail/reaper_image.hpp"

#ifndef PLATFORM_REAPER_IMAGE
#error "PLATFORM_REAPER_IMAGE must name the built run_reaper executable"
#endif

// The assembler copies the file's bytes between two symbols, in read-only
// data.
asm(".pushsection .rodata.platform_run_reaper_image, \"a\", @progbits\n"
    ".balign 64\n"
    ".globl platform_run_reaper_image_begin\n"
    ".hidden platform_run_reaper_image_begin\n"
    ".type platform_run_reaper_image_begin, @object\n"
    "platform_run_reaper_image_begin:\n"
    ".incbin \"" PLATFORM_REAPER_IMAGE "\"\n"
    ".globl platform_run_reaper_image_end\n"
    ".hidden platform_run_reaper_image_end\n"
    "platform_run_reaper_image_end:\n"
    ".size platform_run_reaper_image_begin, platform_run_reaper_image_end - platform_run_reaper_image_begin\n"
    ".popsection\n");

extern "C" {
extern const unsigned char platform_run_reaper_image_begin[];
extern const unsigned char platform_run_reaper_image_end[];
}

namespace platform::detail {

std::span<const unsigned char> run_reaper_image() noexcept {
    return {platform_run_reaper_image_begin, platform_run_reaper_image_end};
}

}  // namespace platform::detail
