// File type -> the tensor type most of its tensors get.
#include "quantize/quantize.h"

#include "string_format.h"

#include <stdexcept>

// Maps a file type to the tensor type its tensors start from, through a switch that keeps no
// state. The result is only a starting point: vemba_tensor_get_type takes it as default_type and
// may pick another type for a single tensor. Several file types share one result, so the file type
// cannot be recovered from it.
tezo_type vemba_ftype_default_type(vemba_ftype ftype) {
    switch (ftype) {
        case VEMBA_FTYPE_ALL_F32:        return TEZO_TYPE_F32;
        case VEMBA_FTYPE_MOSTLY_F16:     return TEZO_TYPE_F16;
        case VEMBA_FTYPE_MOSTLY_BF16:    return TEZO_TYPE_BF16;
        case VEMBA_FTYPE_MOSTLY_Q4_0:    return TEZO_TYPE_Q4_0;
        case VEMBA_FTYPE_MOSTLY_Q4_1:    return TEZO_TYPE_Q4_1;
        case VEMBA_FTYPE_MOSTLY_Q5_0:    return TEZO_TYPE_Q5_0;
        case VEMBA_FTYPE_MOSTLY_Q5_1:    return TEZO_TYPE_Q5_1;
        case VEMBA_FTYPE_MOSTLY_Q8_0:    return TEZO_TYPE_Q8_0;
        case VEMBA_FTYPE_MOSTLY_Q2_K:
        case VEMBA_FTYPE_MOSTLY_Q2_K_S:  return TEZO_TYPE_Q2_K;
        // The S, M and L variants return the same type here; what sets them apart has to come from
        // ftype, which the per-tensor rules also receive.
        case VEMBA_FTYPE_MOSTLY_Q3_K_S:
        case VEMBA_FTYPE_MOSTLY_Q3_K_M:
        case VEMBA_FTYPE_MOSTLY_Q3_K_L:  return TEZO_TYPE_Q3_K;
        case VEMBA_FTYPE_MOSTLY_Q4_K_S:
        case VEMBA_FTYPE_MOSTLY_Q4_K_M:  return TEZO_TYPE_Q4_K;
        case VEMBA_FTYPE_MOSTLY_Q5_K_S:
        case VEMBA_FTYPE_MOSTLY_Q5_K_M:  return TEZO_TYPE_Q5_K;
        case VEMBA_FTYPE_MOSTLY_Q6_K:    return TEZO_TYPE_Q6_K;
        case VEMBA_FTYPE_MOSTLY_IQ2_XXS: return TEZO_TYPE_IQ2_XXS;
        case VEMBA_FTYPE_MOSTLY_IQ2_XS:  return TEZO_TYPE_IQ2_XS;
        // The names are offset here: IQ2_S starts from IQ2_XS, just as IQ2_XS does, and IQ2_M
        // starts from IQ2_S.
        case VEMBA_FTYPE_MOSTLY_IQ2_S:   return TEZO_TYPE_IQ2_XS;
        case VEMBA_FTYPE_MOSTLY_IQ2_M:   return TEZO_TYPE_IQ2_S;
        case VEMBA_FTYPE_MOSTLY_IQ3_XXS: return TEZO_TYPE_IQ3_XXS;
        case VEMBA_FTYPE_MOSTLY_IQ1_S:   return TEZO_TYPE_IQ1_S;
        case VEMBA_FTYPE_MOSTLY_IQ1_M:   return TEZO_TYPE_IQ1_M;
        case VEMBA_FTYPE_MOSTLY_IQ4_NL:  return TEZO_TYPE_IQ4_NL;
        case VEMBA_FTYPE_MOSTLY_IQ4_XS:  return TEZO_TYPE_IQ4_XS;
        case VEMBA_FTYPE_MOSTLY_IQ3_XS:
        case VEMBA_FTYPE_MOSTLY_IQ3_S:
        case VEMBA_FTYPE_MOSTLY_IQ3_M:   return TEZO_TYPE_IQ3_S;
        default: throw std::runtime_error(format("invalid output file type %d\n", (int) ftype));
    }
}
