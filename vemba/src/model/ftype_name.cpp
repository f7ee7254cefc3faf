/*
 * Turns a file type code into the text shown to users. The public function splits off the guessed
 * bit, looks up the remaining value in a fixed switch and puts the suffix back as text. Nothing is
 * stored between calls, and a value the switch does not list still yields a printable string.
 */
#include "model/ftype_name.h"

namespace {

// Takes a plain integer because masking out the guessed bit yields one. The results are string
// literals, so the pointers stay valid for the whole run and must not be freed.
const char * base_name(int32_t ftype) {
    switch (ftype) {
        case VEMBA_FTYPE_ALL_F32:              return "all F32";
        case VEMBA_FTYPE_MOSTLY_F16:           return "F16";
        case VEMBA_FTYPE_MOSTLY_BF16:          return "BF16";
        case VEMBA_FTYPE_MOSTLY_Q4_0:          return "Q4_0";
        case VEMBA_FTYPE_MOSTLY_Q4_1:          return "Q4_1";
        case VEMBA_FTYPE_MOSTLY_Q4_1_SOME_F16: return "Q4_1, some F16";
        case VEMBA_FTYPE_MOSTLY_Q5_0:          return "Q5_0";
        case VEMBA_FTYPE_MOSTLY_Q5_1:          return "Q5_1";
        case VEMBA_FTYPE_MOSTLY_Q8_0:          return "Q8_0";
        case VEMBA_FTYPE_MOSTLY_Q2_K:          return "Q2_K - Medium";
        case VEMBA_FTYPE_MOSTLY_Q2_K_S:        return "Q2_K - Small";
        case VEMBA_FTYPE_MOSTLY_Q3_K_S:        return "Q3_K - Small";
        case VEMBA_FTYPE_MOSTLY_Q3_K_M:        return "Q3_K - Medium";
        case VEMBA_FTYPE_MOSTLY_Q3_K_L:        return "Q3_K - Large";
        case VEMBA_FTYPE_MOSTLY_Q4_K_S:        return "Q4_K - Small";
        case VEMBA_FTYPE_MOSTLY_Q4_K_M:        return "Q4_K - Medium";
        case VEMBA_FTYPE_MOSTLY_Q5_K_S:        return "Q5_K - Small";
        case VEMBA_FTYPE_MOSTLY_Q5_K_M:        return "Q5_K - Medium";
        case VEMBA_FTYPE_MOSTLY_Q6_K:          return "Q6_K";
        // The bits per weight are fixed text, not measured from the file. At 2.0625, 256 weights
        // take 528 bits, or 66 bytes.
        case VEMBA_FTYPE_MOSTLY_IQ2_XXS:       return "IQ2_XXS - 2.0625 bpw";
        case VEMBA_FTYPE_MOSTLY_IQ2_XS:        return "IQ2_XS - 2.3125 bpw";
        case VEMBA_FTYPE_MOSTLY_IQ2_S:         return "IQ2_S - 2.5 bpw";
        case VEMBA_FTYPE_MOSTLY_IQ2_M:         return "IQ2_M - 2.7 bpw";
        case VEMBA_FTYPE_MOSTLY_IQ3_XS:        return "IQ3_XS - 3.3 bpw";
        case VEMBA_FTYPE_MOSTLY_IQ3_XXS:       return "IQ3_XXS - 3.0625 bpw";
        case VEMBA_FTYPE_MOSTLY_IQ1_S:         return "IQ1_S - 1.5625 bpw";
        case VEMBA_FTYPE_MOSTLY_IQ1_M:         return "IQ1_M - 1.75 bpw";
        case VEMBA_FTYPE_MOSTLY_IQ4_NL:        return "IQ4_NL - 4.5 bpw";
        case VEMBA_FTYPE_MOSTLY_IQ4_XS:        return "IQ4_XS - 4.25 bpw";
        case VEMBA_FTYPE_MOSTLY_IQ3_S:         return "IQ3_S - 3.4375 bpw";
        case VEMBA_FTYPE_MOSTLY_IQ3_M:         return "IQ3_S mix - 3.66 bpw";
        // Also catches a newly added type that nobody named here, so a new constant needs its own
        // case.
        default:                               return "unknown, may not work";
    }
}

} // namespace

std::string vemba_model_ftype_name(vemba_ftype ftype) {
    // The bit has to go before the lookup: a Q4_0 value with it set becomes "Q4_0 (guessed)",
    // whereas the unmasked value would match no named case.
    if (ftype & VEMBA_FTYPE_GUESSED) {
        return std::string(base_name(ftype & ~VEMBA_FTYPE_GUESSED)) + " (guessed)";
    }
    return base_name(ftype);
}
