// Small text and embedding helpers shared by the programs.
#include "common.h"

#include <cctype>
#include <cmath>
#include <thread>

std::string get_system_info(const gpt_params & params) {
    std::string info = "system_info: n_threads = " + std::to_string(params.n_threads);
    // A batch thread count of -1 means it follows n_threads, so the extra figure is printed only
    // when it was set on its own.
    if (params.n_threads_batch != -1) {
        info += " (n_threads_batch = " + std::to_string(params.n_threads_batch) + ")";
    }
    info += " / " + std::to_string(std::thread::hardware_concurrency()) + " | " + vemba_print_system_info();
    return info;
}

std::string string_strip(const std::string & str) {
    size_t start = 0;
    size_t end   = str.size();
    // The cast keeps bytes above 127 from reaching isspace as negative values, which it does not
    // accept. For a text of whitespace alone start runs up to end, the second loop does not run,
    // and the result is empty.
    while (start < end && isspace((unsigned char) str[start])) {
        ++start;
    }
    while (end > start && isspace((unsigned char) str[end - 1])) {
        --end;
    }
    return str.substr(start, end - start);
}

std::string gpt_random_prompt(std::mt19937 & rng) {
    static const char * const k_openings[10] = {
        "So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They",
    };
    return k_openings[rng() % 10];
}

void vemba_embd_normalize(const float * inp, float * out, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        sum += inp[i] * inp[i];  // each square in single precision, the sum in double
    }
    const double norm  = std::sqrt(sum);
    // For {3, 4} the norm is 5, scale is 0.2 and the output {0.6, 0.8}. An all-zero vector gets
    // scale 0 and stays all zeros, with no division by 0.
    const float  scale = norm > 0.0 ? (float) (1.0 / norm) : 0.0f;
    for (int i = 0; i < n; i++) {
        out[i] = inp[i] * scale;
    }
}

float vemba_embd_similarity_cos(const float * embd1, const float * embd2, int n) {
    double sum  = 0.0;
    double sum1 = 0.0;
    double sum2 = 0.0;
    for (int i = 0; i < n; i++) {
        sum  += embd1[i] * embd2[i];
        sum1 += embd1[i] * embd1[i];
        sum2 += embd2[i] * embd2[i];
    }
    // Dividing by both lengths takes the vectors' scale out of the result: {1, 0} against {2, 2}
    // gives 2 / (1 * 2.83), about 0.71.
    return (float) (sum / (std::sqrt(sum1) * std::sqrt(sum2)));
}
