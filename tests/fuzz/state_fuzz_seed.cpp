// Writes the seed corpora of the state and adapter fuzz targets: a session file, a sequence file
// and their blobs from a context over the fuzz model, and adapters for that model.
#include "state_fuzz_model.h"
#include "support/lora_fixture.h"

#include <vector>

// Decodes six tokens into sequence 0 and three into sequence 1, then stores that state in four
// forms: the whole context and a single sequence, each as a file and as a raw blob. After that it
// builds two adapters whose shapes follow the sizes in spec(). Each outcome is folded into ok, so
// after a failure the later saves and writes are skipped and the program returns 1.
int main(int argc, char ** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s state-corpus-dir adapter-corpus-dir\n", argv[0]);
        return 1;
    }
    const std::string state_dir = argv[1];
    const std::string lora_dir = argv[2];
    vemba_log_set(state_fuzz::quiet, nullptr);
    vk_test::temp_dir dir;
    vemba_model * model = state_fuzz::load(dir, true);
    vemba_context * ctx = model ? state_fuzz::new_context(model) : nullptr;
    if (ctx == nullptr) {
        fprintf(stderr, "the fuzz model does not load\n");
        return 1;
    }
    std::vector<vemba_token> tokens = { 1, 2, 3, 4, 5, 6 };
    // Both batches start at position 0; new_context() allows two sequences, so ids 0 and 1 both
    // fit.
    vemba_batch one = vemba_batch_get_one(tokens.data(), (int32_t) tokens.size(), 0, 0);
    vemba_batch two = vemba_batch_get_one(tokens.data(), 3, 0, 1);
    bool ok = vemba_decode(ctx, one) == 0 && vemba_decode(ctx, two) == 0;

    ok = ok && vemba_state_save_file(ctx, (state_dir + "/session.bin").c_str(), tokens.data(), tokens.size());
    ok = ok && vemba_state_seq_save_file(ctx, (state_dir + "/seq.bin").c_str(), 0, tokens.data(), tokens.size()) > 0;
    std::vector<uint8_t> blob(vemba_state_get_size(ctx));
    // Trimming to the returned count keeps unused tail bytes out of the seed.
    blob.resize(vemba_state_get_data(ctx, blob.data()));
    ok = ok && state_fuzz::write_bytes(state_dir + "/blob.bin", blob.data(), blob.size());
    // Sequence 1 holds three tokens, so this seed differs in content from seq.bin, which holds the
    // six of sequence 0.
    std::vector<uint8_t> seq(vemba_state_seq_get_size(ctx, 1));
    seq.resize(vemba_state_seq_get_data(ctx, seq.data(), 1));
    ok = ok && state_fuzz::write_bytes(state_dir + "/seqblob.bin", seq.data(), seq.size());

    vk_test::lora_fixture pair;
    pair.add_matrix("blk.0.attn_q.weight.loraA", 2, 32, 0, std::vector<float>(64, 0.01f));
    pair.add_matrix("blk.0.attn_q.weight.loraB", 2, 32, 1, std::vector<float>(64, -0.02f));
    // The lengths 32 and 64 are the model's n_embd and n_ff.
    pair.add_matrix("blk.1.ffn_up.weight.loraA", 1, 32, 1, std::vector<float>(32, 0.5f));
    pair.add_matrix("blk.1.ffn_up.weight.loraB", 1, 64, 0, std::vector<float>(64, 0.001f));
    const std::vector<uint8_t> a = pair.bytes();
    ok = ok && state_fuzz::write_bytes(lora_dir + "/pair.bin", a.data(), a.size());
    vk_test::lora_fixture only_a;
    only_a.add_matrix("output.weight.loraA", 1, 32, 0, std::vector<float>(32, 1.0f));
    const std::vector<uint8_t> b = only_a.bytes();
    ok = ok && state_fuzz::write_bytes(lora_dir + "/only_a.bin", b.data(), b.size());

    vemba_free(ctx);
    vemba_free_model(model);
    return ok ? 0 : 1;
}
