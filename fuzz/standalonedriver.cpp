// Runs a fuzz target without libFuzzer: every seed file once, then a fixed number of inputs made
// from the seeds by random mutations (deterministic for a given -seed). The sanitizers of the build
// find the faults; the input that was running when one struck is written to "fuzz-crash-input".
//
//   fuzz_NAME [-runs=N] [-seed=S] [-max_len=BYTES] SEED_FOLDER_OR_FILE...

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so its address is null when the target defines no initialiser; main tests it before the
// call.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Also weak, as it exists only where a sanitizer runtime is linked in.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

using Input = std::vector<uint8_t>;

// Global because the death callback takes no arguments and must find the bytes of the input that
// was running.
Input g_running;

// Called by the sanitizer runtime as the process dies. It replaces the file that an earlier run
// left in the working directory.
void WriteRunningInput()
{
    if (FILE* file = std::fopen("fuzz-crash-input", "wb")) {
        std::fwrite(g_running.data(), 1, g_running.size(), file);
        std::fclose(file);
        std::fprintf(stderr, "fuzz: the input that was running (%zu bytes) is in fuzz-crash-input\n", g_running.size());
    }
}

// The copy is taken before the call, so that a fault inside the target finds its own input in
// g_running and not the previous one.
void Run(const Input& input)
{
    g_running = input;
    LLVMFuzzerTestOneInput(g_running.data(), g_running.size());
}

// Adds one seed for each file, going down into folders by calling itself. A path that cannot be
// opened adds nothing, while an empty file adds an empty seed.
void AddSeeds(const std::filesystem::path& path, std::vector<Input>& seeds)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(path, error))
            files.push_back(entry.path());
        // Directory iteration has no specified order, and the mutator picks seeds by their
        // position, so without the sort one -seed could give different inputs on two machines.
        std::sort(files.begin(), files.end());
        for (const auto& file : files)
            AddSeeds(file, seeds);
        return;
    }
    std::ifstream file(path, std::ios::binary);
    if (file)
        seeds.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Bytes that parsers treat specially: ends of lines and texts, signs, limits of integer types.
constexpr uint8_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, '\r', '\n', ' ', ':', ';', ',', '"', '\\',
                                    '{', '}', '[', ']', '<', '>', '=', '-', '9', '%', '/'};

// All choices come from one generator, so the same seed number, seed list and length limit give
// the same series of inputs with the same standard library.
class CMutator {
public:
    CMutator(uint32_t seed, size_t maxLength) : m_random(seed), m_maxLength(maxLength) {}

    // Starts from a copy of a random seed, or from nothing when there are none, and stacks one to
    // eight mutations on it. The limit is applied at the end, since a mutation may pass it.
    Input Make(const std::vector<Input>& seeds)
    {
        Input input = seeds.empty() ? Input() : seeds[Below(seeds.size())];
        const size_t mutations = 1 + Below(8);
        for (size_t i = 0; i < mutations; ++i)
            Mutate(input, seeds);
        if (input.size() > m_maxLength)
            input.resize(m_maxLength);
        return input;
    }

private:
    // Gives 0 to bound - 1. The test for 0 is needed because bound - 1 would wrap round to the
    // largest size_t.
    size_t Below(size_t bound) { return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(m_random); }
    uint8_t AnyByte() { return uint8_t(Below(256)); }

    void Mutate(Input& input, const std::vector<Input>& seeds)
    {
        const size_t at = Below(input.size() + 1);
        switch (Below(8)) {
        case 0:
            if (!input.empty())
                input[Below(input.size())] ^= uint8_t(1u << Below(8));
            break;
        case 1:
            if (!input.empty())
                input[Below(input.size())] = AnyByte();
            break;
        case 2: input.insert(input.begin() + at, kInteresting[Below(sizeof kInteresting)]); break;
        case 3:
            if (!input.empty()) {
                const size_t from = Below(input.size());
                // Erases 1 to 16 bytes without passing the end: with 10 bytes and from = 7, min(3,
                // 16) leaves Below(3), so 1 to 3 bytes go.
                input.erase(input.begin() + from, input.begin() + from + 1 + Below(std::min<size_t>(input.size() - from, 16)));
            }
            break;
        case 4:
            if (!input.empty()) {
                // Repeats a piece: long lines, deep nesting, many headers.
                const size_t from = Below(input.size());
                // A copy, because inserting a range of a vector into itself is not allowed.
                const Input piece(input.begin() + from, input.begin() + from + 1 + Below(std::min<size_t>(input.size() - from, 64)));
                // The length is tested before each insertion, so the last one may overshoot: at a
                // limit of 4096, 4095 bytes and a 64-byte piece give 4159, which Make then cuts.
                for (size_t times = 1 + Below(64); times > 0 && input.size() < m_maxLength; --times)
                    input.insert(input.begin() + at, piece.begin(), piece.end());
            }
            break;
        case 5:
            if (!seeds.empty()) {
                const Input& other = seeds[Below(seeds.size())];
                if (!other.empty()) {
                    const size_t from = Below(other.size());
                    input.insert(input.begin() + at, other.begin() + from,
                                 other.begin() + from + 1 + Below(std::min<size_t>(other.size() - from, 128)));
                }
            }
            break;
        case 6:
            if (!input.empty()) {
                // Replaces a digit run with a large or negative number.
                static const char* numbers[] = {"0", "-1", "4294967295", "4294967296", "2147483648", "65536",
                                                "99999999999999999999", "1e400", "NaN"};
                const char* number = numbers[Below(std::size(numbers))];
                input.insert(input.begin() + at, number, number + std::strlen(number));
            }
            break;
        default: input.resize(Below(input.size() + 1)); break;
        }
    }

    std::mt19937 m_random;
    size_t m_maxLength;
};

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(WriteRunningInput);

    long runs = 10000;
    uint32_t seed = 1;
    size_t maxLength = 0;
    std::vector<Input> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("-runs=", 0) == 0)
            runs = std::strtol(argument.c_str() + 6, nullptr, 10);
        else if (argument.rfind("-seed=", 0) == 0)
            seed = uint32_t(std::strtoul(argument.c_str() + 6, nullptr, 10));
        else if (argument.rfind("-max_len=", 0) == 0)
            maxLength = std::strtoul(argument.c_str() + 9, nullptr, 10);
        else if (argument.rfind("-", 0) != 0)
            AddSeeds(argument, seeds);
    }
    // Without -max_len the limit is 4096 or twice the longest seed, whichever is larger: a
    // 3000-byte seed gives 6000.
    if (maxLength == 0) {
        maxLength = 4096;
        for (const Input& input : seeds)
            maxLength = std::max(maxLength, 2 * input.size());
    }

    // Seeds run whole, even when longer than the limit, which binds only the mutated inputs.
    for (const Input& input : seeds)
        Run(input);
    CMutator mutator(seed, maxLength);
    for (long run = 0; run < runs; ++run)
        Run(mutator.Make(seeds));
    std::printf("fuzz: %zu seeds and %ld mutated inputs, no fault\n", seeds.size(), runs);
    return 0;
}
