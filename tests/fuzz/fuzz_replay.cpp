// Runs a fuzz target's entry point once for each file of the directories
// given, as libFuzzer does with files: the seeds and every input that once
// failed are replayed by the normal and sanitizer builds. A failing input
// aborts; the last "replay:" line names it. A directory that cannot be read
// ends the run with an exception, and no input at all is a failure too.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& file : std::filesystem::directory_iterator(argv[i])) {
            printf("replay: %s\n", file.path().c_str());
            fflush(stdout);
            std::ifstream in(file.path(), std::ios::binary);
            const std::string input(std::istreambuf_iterator<char>(in), {});
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
            ++inputs;
        }
    }
    printf("replay: %d inputs\n", inputs);
    return inputs > 0 ? 0 : 1;
}
