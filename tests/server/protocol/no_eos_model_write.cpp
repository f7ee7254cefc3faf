// Writes a factory model whose vocabulary has no end-of-sequence token (word pieces), for the
// tests of the server program on such a model. Usage: no_eos_model_write PATH
#include "support/tiny_model.h"

#include <cstdio>
#include <exception>
#include <fstream>

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 1;
    }
    try {
        vk_test::tiny_model_spec spec;
        spec.vocab   = vk_test::tiny_vocab::wpm;
        spec.n_vocab = 200;
        const std::vector<uint8_t> bytes = vk_test::tiny_model(spec).bytes();
        std::ofstream out(argv[1], std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize) bytes.size());
        if (!out) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
            return 1;
        }
    } catch (const std::exception & e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
