// The fuzz smoke driver: runs a target's LLVMFuzzerTestOneInput, without
// libFuzzer, over a fixed run of pseudo-random inputs and then over every
// file directly inside the directories named on the command line (their
// subdirectories are not read). Same seed, same inputs: a failure here
// fails the same way on every machine.
//
//   fuzz_smoke_<target> [--runs N] [--max-length L] [--seed S] [dir-or-file ...]
#include <algorithm>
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

namespace {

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
    LLVMFuzzerTestOneInput(copy, input.size());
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
