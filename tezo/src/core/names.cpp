// Name tables of the operations, the unary kinds and the status values.
#include "tezo.h"

namespace {

// Turns operations, unary kinds and status values into printable text. The operation and unary
// lookups index tables by enum value, so an entry's position alone binds it to its value and the
// tables must change together with the enums. For a tensor, tezo_op_desc names the unary kind
// stored in its parameters, or else the operation itself. Status values go through a switch that
// has a fallback text.
const char * const TEZO_OP_NAME[TEZO_OP_COUNT] = {
    "NONE", "DUP", "ADD", "ADD1", "ACC", "SUB", "MUL", "DIV", "SQR", "SQRT",
    "LOG", "SUM", "SUM_ROWS", "MEAN", "ARGMAX", "REPEAT", "REPEAT_BACK", "CONCAT", "SILU_BACK", "NORM",
    "RMS_NORM", "RMS_NORM_BACK", "GROUP_NORM", "MUL_MAT", "MUL_MAT_ID", "OUT_PROD", "SCALE", "SET", "CPY", "CONT",
    "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE", "GET_ROWS", "GET_ROWS_BACK", "DIAG", "DIAG_MASK_INF", "DIAG_MASK_ZERO", "SOFT_MAX",
    "SOFT_MAX_BACK", "ROPE", "ROPE_BACK", "CLAMP", "CONV_TRANSPOSE_1D", "IM2COL", "CONV_TRANSPOSE_2D", "POOL_1D", "POOL_2D", "UPSCALE",
    "PAD", "ARANGE", "TIMESTEP_EMBEDDING", "ARGSORT", "LEAKY_RELU", "FLASH_ATTN", "FLASH_ATTN_EXT", "FLASH_FF", "FLASH_ATTN_BACK", "SSM_CONV",
    "SSM_SCAN", "WIN_PART", "WIN_UNPART", "GET_REL_POS", "ADD_REL_POS", "UNARY", "MAP_UNARY", "MAP_BINARY", "MAP_CUSTOM1_F32", "MAP_CUSTOM2_F32",
    "MAP_CUSTOM3_F32", "MAP_CUSTOM1", "MAP_CUSTOM2", "MAP_CUSTOM3", "CROSS_ENTROPY_LOSS", "CROSS_ENTROPY_LOSS_BACK",
};

// Follows the same order as TEZO_OP_NAME. Too few strings would leave null pointers at the end,
// while too many would not compile. Symbols are not unique: MUL_MAT and OUT_PROD both read X*Y, so
// a symbol cannot identify an operation.
const char * const TEZO_OP_SYMBOL[TEZO_OP_COUNT] = {
    "none", "x", "x+y", "x+y", "view(x,nb,offset)+=y->x", "x-y", "x*y", "x/y", "x^2", "\u221ax",
    "log(x)", "\u03a3x", "\u03a3x_k", "\u03a3x/n", "argmax(x)", "repeat(x)", "repeat_back(x)", "concat(x, y)", "silu_back(x)", "norm(x)",
    "rms_norm(x)", "rms_norm_back(x)", "group_norm(x)", "X*Y", "X[i]*Y", "X*Y", "x*v", "y-\\>view(x)", "x-\\>y", "cont(x)",
    "reshape(x)", "view(x)", "permute(x)", "transpose(x)", "get_rows(x)", "get_rows_back(x)", "diag(x)", "diag_mask_inf(x)", "diag_mask_zero(x)", "soft_max(x)",
    "soft_max_back(x)", "rope(x)", "rope_back(x)", "clamp(x)", "conv_transpose_1d(x)", "im2col(x)", "conv_transpose_2d(x)", "pool_1d(x)", "pool_2d(x)", "upscale(x)",
    "pad(x)", "arange(start, stop, step)", "timestep_embedding(timesteps, dim, max_period)", "argsort(x)", "leaky_relu(x)", "flash_attn(x)", "flash_attn_ext(x)", "flash_ff(x)", "flash_attn_back(x)", "ssm_conv(x)",
    "ssm_scan(x)", "win_part(x)", "win_unpart(x)", "get_rel_pos(x)", "add_rel_pos(x)", "unary(x)", "f(x)", "f(x,y)", "custom_f32(x)", "custom_f32(x,y)",
    "custom_f32(x,y,z)", "custom(x)", "custom(x,y)", "custom(x,y,z)", "cross_entropy_loss(x,y)", "cross_entropy_loss_back(x,y)",
};

const char * const TEZO_UNARY_OP_NAME[TEZO_UNARY_OP_COUNT] = {
    "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "SIGMOID", "GELU", "GELU_QUICK", "SILU", "HARDSWISH", "HARDSIGMOID",
};

} // namespace

// This lookup and the two after it do no range check; the value must be below the count of its
// enum.
const char * tezo_op_name(tezo_op op) { return TEZO_OP_NAME[op]; }
const char * tezo_op_symbol(tezo_op op) { return TEZO_OP_SYMBOL[op]; }
const char * tezo_unary_op_name(tezo_unary_op op) { return TEZO_UNARY_OP_NAME[op]; }

// The first parameter holds a unary kind only when the operation is TEZO_OP_UNARY, which is why
// other tensors stop at the assertion.
tezo_unary_op tezo_get_unary_op(const tezo_tensor * tensor) {
    TEZO_ASSERT(tensor->op == TEZO_OP_UNARY);
    return (tezo_unary_op) tensor->op_params[0];
}

// A unary tensor whose first parameter is 6 yields "RELU" rather than "UNARY"; an addition yields
// "ADD".
const char * tezo_op_desc(const tezo_tensor * t) {
    if (t->op == TEZO_OP_UNARY) {
        return tezo_unary_op_name(tezo_get_unary_op(t));
    }
    return tezo_op_name(t->op);
}

const char * tezo_status_to_string(tezo_status status) {
    // Having no default label lets compilers that check enum switches report a status left out. A
    // number outside the listed values falls through to the last return.
    switch (status) {
        case TEZO_STATUS_ALLOC_FAILED: return "TEZO status: error (failed to allocate memory)";
        case TEZO_STATUS_FAILED:       return "TEZO status: error (operation failed)";
        case TEZO_STATUS_SUCCESS:      return "TEZO status: success";
        case TEZO_STATUS_ABORTED:      return "TEZO status: warning (operation aborted)";
    }
    return "TEZO status: unknown";
}
