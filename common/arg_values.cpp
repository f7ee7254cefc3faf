// The value syntaxes of the option parser: escapes, metadata overrides, lists, sampler names and
// cache types, and the model-path default applied after parsing.
#include "common.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// Turns option text into typed values, and afterwards fills in whichever model path or repository
// file name was left empty. The functions keep no mutable state between calls: results go back by
// return value or into the caller's string, vector or params. Bad input is treated in three ways:
// unknown escapes stay as text, unknown sampler names and letters are dropped, and malformed
// overrides, cache types or model settings give false or an exception. Sampler names are read and
// printed through one canonical table, and the model default relies on the splitter returning at
// least one part.
void process_escapes(std::string & input) {
    const size_t input_len = input.length();
    // The text is rewritten in place. Each escape writes no more characters than it reads, so out
    // never passes in and unread input is never overwritten.
    size_t out = 0;
    for (size_t in = 0; in < input_len; ++in) {
        // A backslash that is the last character has nothing to escape, so it fails this test and
        // is copied as it stands.
        if (input[in] == '\\' && in + 1 < input_len) {
            switch (input[++in]) {
                case 'n':  input[out++] = '\n'; break;
                case 'r':  input[out++] = '\r'; break;
                case 't':  input[out++] = '\t'; break;
                case '\'': input[out++] = '\''; break;
                case '"':  input[out++] = '"';  break;
                case '\\': input[out++] = '\\'; break;
                case 'x':
                    // Exactly two hexadecimal digits make a byte; anything else keeps "\x" and the
                    // scan goes on after the x.
                    if (in + 2 < input_len && isxdigit((unsigned char) input[in + 1]) &&
                        isxdigit((unsigned char) input[in + 2])) {
                        // For "\x41" in points at the x, the digits are at in + 1 and in + 2, and
                        // the result is the single byte 0x41, 'A'. The third element terminates
                        // the string for strtol.
                        const char hex[3] = { input[in + 1], input[in + 2], '\0' };
                        input[out++] = (char) strtol(hex, nullptr, 16);
                        in += 2;
                    } else {
                        input[out++] = '\\';
                        input[out++] = 'x';
                    }
                    break;
                default:
                    // An unknown escape such as "\d" keeps its backslash and its letter.
                    input[out++] = '\\';
                    input[out++] = input[in];
                    break;
            }
        } else {
            input[out++] = input[in];
        }
    }
    // Cuts off the leftover tail: the three characters a, backslash, n become two. The length is
    // explicit, so a zero byte made by "\x00" does not end the string.
    input.resize(out);
}

// Reads key=type:value and appends one entry. The entry is built locally and pushed last, so a
// false return leaves overrides as it was.
bool parse_kv_override(const char * data, std::vector<vemba_model_kv_override> & overrides) {
    // Splitting at the first '=' lets a str: value contain further '=' characters, while a key
    // cannot.
    const char * sep = strchr(data, '=');
    // An empty key would read as the end of the list and hide every override after it.
    if (sep == nullptr || sep == data || sep - data >= 128) {
        fprintf(stderr, "%s: malformed KV override '%s'\n", __func__, data);
        return false;
    }
    vemba_model_kv_override kvo;
    // Clears the whole entry first, so bytes that no branch below sets are zero rather than
    // indeterminate.
    memset(&kvo, 0, sizeof(kvo));
    memcpy(kvo.key, data, (size_t) (sep - data));
    // The limit above allows a key of at most 127 characters, so with this terminator it takes up
    // to 128 bytes.
    kvo.key[sep - data] = '\0';
    sep++;
    if (strncmp(sep, "int:", 4) == 0) {
        sep += 4;
        kvo.value_type = VEMBA_KV_OVERRIDE_TYPE_INT;
        kvo.int_value  = std::atoll(sep);
    } else if (strncmp(sep, "float:", 6) == 0) {
        sep += 6;
        kvo.value_type  = VEMBA_KV_OVERRIDE_TYPE_FLOAT;
        kvo.float_value = std::atof(sep);
    } else if (strncmp(sep, "bool:", 5) == 0) {
        sep += 5;
        kvo.value_type = VEMBA_KV_OVERRIDE_TYPE_BOOL;
        // Only the exact lowercase words are accepted; "1" or "True" rejects the override.
        if (strcmp(sep, "true") == 0) {
            kvo.bool_value = true;
        } else if (strcmp(sep, "false") == 0) {
            kvo.bool_value = false;
        } else {
            fprintf(stderr, "%s: invalid boolean value for KV override '%s'\n", __func__, data);
            return false;
        }
    } else if (strncmp(sep, "str:", 4) == 0) {
        sep += 4;
        kvo.value_type = VEMBA_KV_OVERRIDE_TYPE_STR;
        // The length is checked before strcpy, which has no bound of its own; 127 characters and
        // the terminator make 128 bytes.
        if (strlen(sep) > 127) {
            fprintf(stderr, "%s: malformed KV override '%s', value cannot exceed 127 chars\n", __func__, data);
            return false;
        }
        strcpy(kvo.str_value, sep);
    } else {
        fprintf(stderr, "%s: invalid type for KV override '%s'\n", __func__, data);
        return false;
    }
    overrides.push_back(kvo);
    return true;
}

// Gives one more part than there are separators and keeps empty parts: "a,,b" splits into "a", ""
// and "b". Empty input gives one empty part, so callers may take [0] or back() without a check.
std::vector<std::string> string_split(std::string input, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t pos = input.find(separator); pos != std::string::npos; pos = input.find(separator, start)) {
        parts.push_back(input.substr(start, pos - start));
        start = pos + 1;
    }
    // After a trailing separator start equals the length, which substr accepts, and the last part
    // is empty.
    parts.push_back(input.substr(start));
    return parts;
}

namespace {

struct sampler_name {
    const char *       name;
    vemba_sampler_type type;
};

// Used for both parsing and printing, so each type has one entry here and its spelling is what
// sampler_type_to_name_string returns.
constexpr sampler_name k_canonical_names[] = {
    { "top_k",       VEMBA_SAMPLER_TYPE_TOP_K       },
    { "top_p",       VEMBA_SAMPLER_TYPE_TOP_P       },
    { "typical_p",   VEMBA_SAMPLER_TYPE_TYPICAL_P   },
    { "min_p",       VEMBA_SAMPLER_TYPE_MIN_P       },
    { "tfs_z",       VEMBA_SAMPLER_TYPE_TFS_Z       },
    { "temperature", VEMBA_SAMPLER_TYPE_TEMPERATURE },
};

// Extra spellings accepted only on request. Several may map to one type, as "top-p" and "nucleus"
// do, and they are never printed.
constexpr sampler_name k_alternate_names[] = {
    { "top-k",     VEMBA_SAMPLER_TYPE_TOP_K       },
    { "top-p",     VEMBA_SAMPLER_TYPE_TOP_P       },
    { "nucleus",   VEMBA_SAMPLER_TYPE_TOP_P       },
    { "typical-p", VEMBA_SAMPLER_TYPE_TYPICAL_P   },
    { "typical",   VEMBA_SAMPLER_TYPE_TYPICAL_P   },
    { "min-p",     VEMBA_SAMPLER_TYPE_MIN_P       },
    { "tfs-z",     VEMBA_SAMPLER_TYPE_TFS_Z       },
    { "tfs",       VEMBA_SAMPLER_TYPE_TFS_Z       },
    { "temp",      VEMBA_SAMPLER_TYPE_TEMPERATURE },
};

// Taking the array by reference keeps its size N, so one function serves both tables. The match is
// exact and case-sensitive, and nullptr means no entry.
template <size_t N>
const sampler_name * find_name(const sampler_name (&table)[N], const std::string & name) {
    for (const sampler_name & entry : table) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

// Keeps the order and any repeats of the input. Names that are not found are skipped without a
// message, so the result can be shorter than names.
std::vector<vemba_sampler_type> sampler_types_from_names(const std::vector<std::string> & names,
                                                         bool allow_alt_names) {
    std::vector<vemba_sampler_type> types;
    types.reserve(names.size());
    for (const std::string & name : names) {
        const sampler_name * found = find_name(k_canonical_names, name);
        if (found == nullptr && allow_alt_names) {
            found = find_name(k_alternate_names, name);
        }
        if (found != nullptr) {
            types.push_back(found->type);
        }
    }
    return types;
}

// The enumerators double as the letters of the short form, so a character is compared with them
// directly. Order and repeats are kept.
std::vector<vemba_sampler_type> sampler_types_from_chars(const std::string & chars) {
    std::vector<vemba_sampler_type> types;
    types.reserve(chars.size());
    for (const char c : chars) {
        switch (c) {
            case VEMBA_SAMPLER_TYPE_TOP_K:
            case VEMBA_SAMPLER_TYPE_TFS_Z:
            case VEMBA_SAMPLER_TYPE_TYPICAL_P:
            case VEMBA_SAMPLER_TYPE_TOP_P:
            case VEMBA_SAMPLER_TYPE_MIN_P:
            case VEMBA_SAMPLER_TYPE_TEMPERATURE:
                // The cast is reached only for a character equal to one of the enumerators listed
                // above.
                types.push_back((vemba_sampler_type) c);
                break;
            default:
                break;
        }
    }
    return types;
}

std::string sampler_type_to_name_string(vemba_sampler_type sampler_type) {
    for (const sampler_name & entry : k_canonical_names) {
        if (entry.type == sampler_type) {
            return entry.name;
        }
    }
    // A type outside the canonical table gives an empty string, not an error.
    return "";
}

// Matches the exact lowercase name. An unknown one throws, so no fallback type is silently chosen.
tezo_type kv_cache_type_from_str(const std::string & s) {
    static const struct { const char * name; tezo_type type; } k_types[] = {
        { "f32",    TEZO_TYPE_F32    },
        { "f16",    TEZO_TYPE_F16    },
        { "q8_0",   TEZO_TYPE_Q8_0   },
        { "q4_0",   TEZO_TYPE_Q4_0   },
        { "q4_1",   TEZO_TYPE_Q4_1   },
        { "iq4_nl", TEZO_TYPE_IQ4_NL },
        { "q5_0",   TEZO_TYPE_Q5_0   },
        { "q5_1",   TEZO_TYPE_Q5_1   },
    };
    for (const auto & entry : k_types) {
        if (s == entry.name) {
            return entry.type;
        }
    }
    throw std::runtime_error("Invalid cache type: " + s);
}

// A repository takes precedence over a URL, and the built-in default applies only when both of
// those and the model path are empty. A model path that is already set is never changed.
void gpt_params_handle_model_default(gpt_params & params) {
    if (!params.hf_repo.empty()) {
        if (params.hf_file.empty()) {
            if (params.model.empty()) {
                throw std::invalid_argument("error: --hf-repo requires either --hf-file or --model\n");
            }
            // With no file named, the model path also serves as the file name within the
            // repository.
            params.hf_file = params.model;
        } else if (params.model.empty()) {
            // Only the last path component is kept, so "sub/m.bin" becomes "models/m.bin".
            params.model = "models/" + string_split(params.hf_file, '/').back();
        }
    } else if (!params.model_url.empty()) {
        if (params.model.empty()) {
            // The fragment and query are cut before the split on '/', since either may contain a
            // slash that would be taken for the path's last one. "a/m.bin?x=b/c#y" becomes
            // "models/m.bin".
            std::string name = string_split(params.model_url, '#')[0];
            name             = string_split(name, '?')[0];
            params.model     = "models/" + string_split(name, '/').back();
        }
    } else if (params.model.empty()) {
        params.model = VEMBA_DEFAULT_MODEL;
    }
}
