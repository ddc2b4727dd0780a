// The fuzz smoke driver: runs a target's LLVMFuzzerTestOneInput, without
// libFuzzer, over a fixed run of pseudo-random inputs and then over every
// file directly inside the directories named on the command line (their
// subdirectories are not read). Same seed, same inputs: a failure here
// fails the same way on every machine. An input that aborts the run, or
// that a sanitizer stops, is written to smoke-failure.bin in the working
// directory, ready for the libFuzzer target or this program to replay.
//
//   fuzz_smoke_<target> [--runs N] [--max-length L] [--seed S] [dir-or-file ...]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Present when a sanitizer runtime is linked in.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

const uint8_t* g_input = nullptr;
size_t g_input_size = 0;
const char kFailureFile[] = "smoke-failure.bin";

// Only async-signal-safe calls: this runs from a signal or a dying sanitizer.
void save_input()
{
    if (g_input == nullptr) {
        return;
    }
    int fd = open(kFailureFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, g_input, g_input_size);
        (void)ignored;
        close(fd);
    }
    const char note[] = "fuzz smoke: the failing input is in smoke-failure.bin\n";
    ssize_t ignored = write(2, note, sizeof note - 1);
    (void)ignored;
    g_input = nullptr;
}

void on_fatal_signal(int signal)
{
    save_input();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// xorshift64*: small, fixed, and the same on every compiler.
struct Generator {
    uint64_t state;
    uint64_t next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1DULL;
    }
};

std::vector<uint8_t> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run_one(const std::vector<uint8_t>& input)
{
    // A copy of exactly the input's size, so that an overread shows.
    auto* copy = new uint8_t[input.size()];
    if (!input.empty()) {
        std::memcpy(copy, input.data(), input.size());
    }
    g_input = copy;
    g_input_size = input.size();
    LLVMFuzzerTestOneInput(copy, input.size());
    g_input = nullptr;
    delete[] copy;
}

size_t run_path(const std::filesystem::path& path)
{
    namespace fs = std::filesystem;
    if (fs::is_regular_file(path)) {
        run_one(read_file(path));
        return 1;
    }
    if (!fs::is_directory(path)) {
        std::fprintf(stderr, "no such corpus: %s\n", path.c_str());
        std::exit(2);
    }
    // Sorted, so the order is the same everywhere.
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(path)) {
        if (e.is_regular_file()) {
            files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        std::fprintf(stderr, "corpus %s\n", f.c_str());
        run_one(read_file(f));
    }
    return files.size();
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGABRT, on_fatal_signal);
    std::signal(SIGSEGV, on_fatal_signal);
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(save_input);
    }
    unsigned long runs = 200;
    size_t max_length = 512;
    uint64_t seed = 0x5EEDF00DULL;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::strtoul(argv[++i], nullptr, 0);
        } else if (arg == "--max-length" && i + 1 < argc) {
            max_length = std::strtoul(argv[++i], nullptr, 0);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 0);
        } else {
            paths.push_back(arg);
        }
    }

    Generator g{seed | 1};
    std::vector<uint8_t> input;
    for (unsigned long n = 0; n < runs; n++) {
        input.resize(static_cast<size_t>(g.next() % (max_length + 1)));
        for (uint8_t& b : input) {
            b = static_cast<uint8_t>(g.next() >> 56);
        }
        run_one(input);
    }
    size_t files = 0;
    for (const std::string& p : paths) {
        files += run_path(p);
    }
    std::printf("%lu generated inputs and %zu corpus files passed\n", runs, files);
    return 0;
}
