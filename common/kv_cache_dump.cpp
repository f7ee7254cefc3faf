// Two plain-text pictures of a key-value cache for debugging: how many sequences each cell holds,
// and which sequences they are.
#include "common.h"

#include <cstdio>
#include <unordered_map>

namespace {

void print_header(const vemba_kv_cache_view & view) {
    // No newline ends this line: dump_kv_cache_view starts each row with one, and
    // dump_kv_cache_view_seqs prints its own before the legend.
    printf("=== Dumping KV cache. total cells %d, max sequences per cell %d, populated cells %d, "
           "total tokens in cache %d, largest empty slot=%d @ %d",
           view.n_cells, view.n_seq_max, view.used_cells, view.token_count, view.max_contiguous,
           view.max_contiguous_idx);
}

} // namespace

// row_size is the number of cells per printed row and is used as a divisor, so it must not be 0.
void dump_kv_cache_view(const vemba_kv_cache_view & view, int row_size) {
    static const char slot_chars[] = ".123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+";
    print_header(view);
    for (int i = 0; i < view.n_cells; i++) {
        if (i % row_size == 0) {
            printf("\n%5d: ", i);
        }
        int count = 0;
        for (int j = 0; j < view.n_seq_max; j++) {
            // cells_sequences is one flat array with n_seq_max entries per cell, a negative entry
            // being an empty place. With n_seq_max 4, cell 3 owns entries 12 to 15. The cast
            // widens the product before it can overflow int.
            if (view.cells_sequences[(size_t) i * view.n_seq_max + j] >= 0) {
                count++;
            }
        }
        // Counts up to 61 have their own character, so 10 prints A and 61 prints z; 62 and above
        // share the closing +.
        putchar(slot_chars[count < 62 ? count : 62]);
    }
    printf("\n=== Done dumping\n");
}

void dump_kv_cache_view_seqs(const vemba_kv_cache_view & view, int row_size) {
    static const char slot_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const size_t n_symbols = sizeof(slot_chars) - 1;
    print_header(view);
    printf("\n");

    std::unordered_map<int32_t, size_t> seqs;
    // Symbols are given out in order of first appearance until all 62 are taken. With two places
    // per cell, cells {5, -1} and {7, 5} give id 5 the symbol 0 and id 7 the symbol 1, and print
    // as "0. 10".
    for (int i = 0; i < view.n_cells && seqs.size() < n_symbols; i++) {
        for (int j = 0; j < view.n_seq_max; j++) {
            const int32_t id = view.cells_sequences[(size_t) i * view.n_seq_max + j];
            if (id < 0 || seqs.count(id)) {
                continue;
            }
            const size_t symbol = seqs.size();
            seqs[id] = symbol;
            if (seqs.size() >= n_symbols) {
                break;
            }
        }
    }

    printf("=== Sequence legend: ");
    // The map has no defined order, so legend entries need not come out sorted by symbol.
    for (const auto & [id, symbol] : seqs) {
        printf("%zu=%d, ", symbol, id);
    }
    printf("'+'=other sequence ids");

    for (int i = 0; i < view.n_cells; i++) {
        if (i % row_size == 0) {
            printf("\n%5d: ", i);
        }
        for (int j = 0; j < view.n_seq_max; j++) {
            const int32_t id = view.cells_sequences[(size_t) i * view.n_seq_max + j];
            if (id < 0) {
                putchar('.');
            } else {
                const auto it = seqs.find(id);
                putchar(it != seqs.end() ? slot_chars[it->second] : '+');
            }
        }
        putchar(' ');
    }
    printf("\n=== Done dumping\n");
}
