// Runs a fuzz target's entry point once for each file of the directories
// given, as libFuzzer does with files: the seeds and every input that once
// failed are replayed by the normal and sanitizer builds. A failing input
// aborts; the last "replay:" line names it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(argv[i], error))
            if (e.path().filename().string()[0] != '.') files.push_back(e.path());
        if (error) {
            fprintf(stderr, "replay: cannot open %s\n", argv[i]);
            return 1;
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            printf("replay: %s\n", file.c_str());
            fflush(stdout);
            std::ifstream in(file, std::ios::binary);
            const std::string input((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
            ++inputs;
        }
    }
    printf("replay: %d inputs\n", inputs);
    return inputs > 0 ? 0 : 1;
}
