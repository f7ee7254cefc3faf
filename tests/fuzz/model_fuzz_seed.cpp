// Writes the seed corpus of the model-load fuzz target into the directory given: for every
// architecture family its unedited model with each vocabulary kind, one input with an edit of
// every kind and one with sizes of its own, so that the fuzzer starts from models that load and
// decode.
#include "fuzz_files.h"
#include "model_fuzz_input.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool write_seed(const std::string & dir, const std::string & name, const std::vector<uint8_t> & bytes) {
    return fuzz_files::write_bytes(dir + "/" + name, bytes.data(), bytes.size());
}

void add_edit(std::vector<uint8_t> & in, uint8_t kind, uint8_t target, uint32_t value) {
    in.push_back(kind);
    in.push_back(target);
    for (int i = 0; i < 4; i++) {
        in.push_back((uint8_t) (value >> (8 * i)));
    }
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    bool ok = true;
    for (size_t fam = 0; fam < model_fuzz::N_FAMILIES; fam++) {
        const std::string base = std::to_string(fam) + "-" + model_fuzz::FAMILIES[fam].arch;
        for (uint8_t vocab = 0; vocab < 4; vocab++) {
            // The plain model with each vocabulary kind; the second byte's bit 2 loads it without
            // mapping for the first family.
            const uint8_t flags = (uint8_t) (vocab | (fam == 0 && vocab == 0 ? 4 : 0));
            ok = write_seed(dir, base + "-v" + std::to_string(vocab), { (uint8_t) fam, flags }) && ok;
        }
        std::vector<uint8_t> edited = { (uint8_t) fam, 0 };
        add_edit(edited, model_fuzz::EDIT_U32 | (1 << 3), 3, 4);     // a small value for a key
        add_edit(edited, model_fuzz::EDIT_F32 | (2 << 3), 9, 4);     // a special float
        add_edit(edited, model_fuzz::EDIT_OTHER | (1 << 3), 12, 1);  // a bool
        add_edit(edited, model_fuzz::EDIT_REMOVE, 40, 0);
        add_edit(edited, model_fuzz::EDIT_EXTENT, 5, 0x0010);        // extent 0 set to 16
        add_edit(edited, model_fuzz::EDIT_TYPE, 7, 1);               // f16
        add_edit(edited, model_fuzz::EDIT_DROP, 30, 0);
        add_edit(edited, model_fuzz::EDIT_RENAME, 2, 3);
        ok = write_seed(dir, base + "-edited", edited) && ok;
        // Sizes of its own: heads of 4, two of them over one key-value head, one layer, four
        // experts of which two are used, a two-wide convolution over four states.
        const std::vector<uint8_t> sized = { (uint8_t) fam, model_fuzz::FLAG_SIZES, 3, 1, 1, 3, 0, 3, 1, (1 << 3) | 3 };
        ok = write_seed(dir, base + "-sized", sized) && ok;
    }
    return ok ? 0 : 1;
}
