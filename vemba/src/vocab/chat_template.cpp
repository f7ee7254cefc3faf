// Chat templates: a conversation rendered in the fixed format of a template family. Template
// programs are not interpreted; a family is recognised by its name or by marker texts that only
// its templates contain, tried in a fixed order, and the first that matches writes the whole chat.
#include "vocab/chat_template.h"

#include "log.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

bool contains(const std::string & haystack, const char * needle) {
    return haystack.find(needle) != std::string::npos;
}

// ASCII whitespace at both ends removed.
std::string trim(const std::string & s) {
    const char * ws = " \t\n\v\f\r";
    const size_t start = s.find_first_not_of(ws);
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t end = s.find_last_not_of(ws);
    return s.substr(start, end - start + 1);
}

// Four fragments of the template source switch the variants; the bare name vemba2 contains none of
// them and leaves all four off. System and user messages share one [INST] block, and a reply ends
// the turn, so a user's hi answered by yo gives "[INST] hi [/INST]yo</s>" with the switches off.
void format_vemba2(const std::string & tmpl, const std::vector<chat_turn> & chat, std::string & out) {
    const bool support_system_message = contains(tmpl, "<<SYS>>");
    const bool space_around_response  = contains(tmpl, "' ' + eos_token");
    const bool bos_inside_history     = contains(tmpl, "bos_token + '[INST]");
    const bool strip_message          = contains(tmpl, "content.strip()");

    bool inside_turn = true;
    out += "[INST] ";
    for (const chat_turn & m : chat) {
        const std::string content = strip_message ? trim(m.content) : m.content;
        // The first block was opened before the loop. Later ones are opened only when a message
        // follows a reply, so a chat that ends in a reply has no dangling [INST].
        if (!inside_turn) {
            inside_turn = true;
            out += bos_inside_history ? "<s>[INST] " : "[INST] ";
        }
        if (m.role == "system") {
            if (support_system_message) {
                out += "<<SYS>>\n" + content + "\n<</SYS>>\n\n";
            } else {
                out += content + "\n";
            }
        } else if (m.role == "user") {
            out += content + " [/INST]";
        } else {
            // Roles other than system and user are written as replies.
            if (space_around_response) {
                out += " ";
            }
            out += content;
            if (space_around_response) {
                out += " ";
            }
            out += "</s>";
            inside_turn = false;
        }
    }
}

// This format gets no system turn: the system text waits and is put at the head of the next
// message that is not the model's. A second system message before then replaces the first.
void format_gemma(const std::vector<chat_turn> & chat, bool add_ass, std::string & out) {
    std::string system_prompt;
    for (const chat_turn & m : chat) {
        if (m.role == "system") {
            system_prompt = trim(m.content);
            continue;
        }
        const std::string role = m.role == "assistant" ? "model" : m.role;
        out += "<start_of_turn>" + role + "\n";
        if (!system_prompt.empty() && role != "model") {
            out += system_prompt + "\n\n";
            system_prompt.clear();
        }
        out += trim(m.content) + "<end_of_turn>\n";
    }
    if (add_ass) {
        out += "<start_of_turn>model\n";
    }
}

// As in format_gemma the system text waits, here for the next user message. The reply's header is
// written at the end of the user turn, so the reply adds only its content, and a chat ending with
// a user message is already open for one.
void format_orion(const std::vector<chat_turn> & chat, std::string & out) {
    std::string system_prompt;
    for (const chat_turn & m : chat) {
        if (m.role == "system") {
            system_prompt = m.content;
        } else if (m.role == "user") {
            out += "Human: ";
            if (!system_prompt.empty()) {
                out += system_prompt + "\n\n";
                system_prompt.clear();
            }
            out += m.content + "\n\nAssistant: </s>";
        } else {
            out += m.content + "</s>";
        }
    }
}

void format_openchat(const std::vector<chat_turn> & chat, bool add_ass, std::string & out) {
    for (const chat_turn & m : chat) {
        if (m.role == "system") {
            out += m.content + "<|end_of_turn|>";
            continue;
        }
        std::string role = m.role;
        // Only an ASCII lower-case first letter is raised, so user becomes User; the test on
        // empty() guards the index.
        if (!role.empty() && role[0] >= 'a' && role[0] <= 'z') {
            role[0] = (char) (role[0] - 'a' + 'A');
        }
        out += "GPT4 Correct " + role + ": " + m.content + "<|end_of_turn|>";
    }
    if (add_ass) {
        out += "GPT4 Correct Assistant:";
    }
}

// Only the system line differs between the variants: labelled and ended by one newline, or bare
// and followed by a blank line. Messages of other roles write nothing.
void format_vicuna(const std::string & tmpl, const std::vector<chat_turn> & chat, bool add_ass, std::string & out) {
    const bool system_label = tmpl == "vicuna-orca" || contains(tmpl, "SYSTEM: ");
    for (const chat_turn & m : chat) {
        if (m.role == "system") {
            out += system_label ? "SYSTEM: " + m.content + "\n" : m.content + "\n\n";
        } else if (m.role == "user") {
            out += "USER: " + m.content + "\n";
        } else if (m.role == "assistant") {
            out += "ASSISTANT: " + m.content + "</s>\n";
        }
    }
    if (add_ass) {
        out += "ASSISTANT:";
    }
}

// The system text gets no separator of its own, so the next header follows it directly unless the
// text ends in a newline. Messages with other roles are skipped.
void format_deepseek(const std::vector<chat_turn> & chat, bool add_ass, std::string & out) {
    for (const chat_turn & m : chat) {
        if (m.role == "system") {
            out += m.content;
        } else if (m.role == "user") {
            out += "### Instruction:\n" + m.content + "\n";
        } else if (m.role == "assistant") {
            out += "### Response:\n" + m.content + "\n<|EOT|>\n";
        }
    }
    if (add_ass) {
        out += "### Response:\n";
    }
}

void format_command_r(const std::vector<chat_turn> & chat, bool add_ass, std::string & out) {
    for (const chat_turn & m : chat) {
        // A null token marks a role that has no token in this format; such a message is left out.
        const char * token = m.role == "system" ? "<|SYSTEM_TOKEN|>"
                           : m.role == "user"   ? "<|USER_TOKEN|>"
                           : m.role == "assistant" ? "<|CHATBOT_TOKEN|>" : nullptr;
        if (token != nullptr) {
            out += std::string("<|START_OF_TURN_TOKEN|>") + token + trim(m.content) + "<|END_OF_TURN_TOKEN|>";
        }
    }
    if (add_ass) {
        out += "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>";
    }
}

// Per message: before + role + middle + content (trimmed when asked) + after.
void format_uniform(const std::vector<chat_turn> & chat, const char * before, const char * middle, const char * after,
                    bool trimmed, std::string & out) {
    // The role text goes in as given, whatever it is. With before "<|", middle "|>\n" and after
    // "<|end|>\n", a user message hi becomes "<|user|>\nhi<|end|>\n".
    for (const chat_turn & m : chat) {
        out += before + m.role + middle + (trimmed ? trim(m.content) : m.content) + after;
    }
}

} // namespace

// A family name must equal tmpl as a whole, while markers are searched for anywhere in it. Row
// order matters when markers overlap: a source holding the zephyr marker and both phi3 markers
// counts as zephyr, so moving a row can change the result.
chat_family chat_template_family(const std::string & tmpl) {
    struct rule {
        chat_family  family;
        const char * name;
        const char * marker;
        const char * second_marker;  // also required when not null
    };
    static const rule rules[] = {
        { chat_family::chatml,    "chatml",    "<|im_start|>", nullptr },
        { chat_family::vemba2,    "vemba2",    "[INST]", nullptr },
        { chat_family::zephyr,    "zephyr",    "<|user|>", nullptr },
        { chat_family::monarch,   "monarch",   "bos_token + message['role']", nullptr },
        { chat_family::gemma,     "gemma",     "<start_of_turn>", nullptr },
        // The backslashes stand for themselves: the marker is written as template source.
        { chat_family::orion,     "orion",     "'\\n\\nAssistant: ' + eos_token", nullptr },
        { chat_family::openchat,  "openchat",  "GPT4 Correct ", nullptr },
        { chat_family::vicuna,    "vicuna",    "USER: ", "ASSISTANT: " },
        { chat_family::deepseek,  "deepseek",  "### Instruction:", "<|EOT|>" },
        { chat_family::command_r, "command-r", "<|START_OF_TURN_TOKEN|>", "<|USER_TOKEN|>" },
        { chat_family::vemba3,    "vemba3",    "<|start_header_id|>", "<|end_header_id|>" },
        { chat_family::phi3,      "phi3",      "<|assistant|>", "<|end|>" },
    };
    for (const rule & r : rules) {
        // vicuna-orca is a second name for the same family; format_vicuna tests for it again to
        // label the system line.
        const bool by_name = tmpl == r.name || (r.family == chat_family::vicuna && tmpl == "vicuna-orca");
        const bool by_markers = contains(tmpl, r.marker) && (r.second_marker == nullptr || contains(tmpl, r.second_marker));
        if (by_name || by_markers) {
            return r.family;
        }
    }
    return chat_family::unknown;
}

// out is cleared even when the result is false, so a caller is not left with old text. add_ass
// appends just the opening of a reply, for a model to continue.
bool chat_template_apply(const std::string & tmpl, const std::vector<chat_turn> & chat, bool add_ass, std::string & out) {
    out.clear();
    switch (chat_template_family(tmpl)) {
        case chat_family::chatml:
            format_uniform(chat, "<|im_start|>", "\n", "<|im_end|>\n", false, out);
            if (add_ass) {
                out += "<|im_start|>assistant\n";
            }
            return true;
        case chat_family::vemba2:
            format_vemba2(tmpl, chat, out);  // no assistant prefix in this family
            return true;
        case chat_family::zephyr:
            format_uniform(chat, "<|", "|>\n", "<|endoftext|>\n", false, out);
            if (add_ass) {
                out += "<|assistant|>\n";
            }
            return true;
        case chat_family::monarch:
            for (size_t i = 0; i < chat.size(); i++) {
                // The first message goes without <s>; the later ones and the assistant prefix have
                // it.
                out += (i == 0 ? "" : "<s>") + chat[i].role + "\n" + chat[i].content + "</s>\n";
            }
            if (add_ass) {
                out += "<s>assistant\n";
            }
            return true;
        case chat_family::gemma:
            format_gemma(chat, add_ass, out);
            return true;
        case chat_family::orion:
            format_orion(chat, out);  // no assistant prefix in this family
            return true;
        case chat_family::openchat:
            format_openchat(chat, add_ass, out);
            return true;
        case chat_family::vicuna:
            format_vicuna(tmpl, chat, add_ass, out);
            return true;
        case chat_family::deepseek:
            format_deepseek(chat, add_ass, out);
            return true;
        case chat_family::command_r:
            format_command_r(chat, add_ass, out);
            return true;
        case chat_family::vemba3:
            format_uniform(chat, "<|start_header_id|>", "<|end_header_id|>\n\n", "<|eot_id|>", true, out);
            if (add_ass) {
                out += "<|start_header_id|>assistant<|end_header_id|>\n\n";
            }
            return true;
        case chat_family::phi3:
            format_uniform(chat, "<|", "|>\n", "<|end|>\n", true, out);
            if (add_ass) {
                out += "<|assistant|>\n";
            }
            return true;
        case chat_family::unknown:
            break;
    }
    return false;
}

// Returns the full length of the formatted chat, not the number of bytes written, or -1 for an
// unknown template or a result too long for int32_t. A caller can pass a null buf to measure and
// call again with enough room; one byte more than the length leaves space for a terminating zero.
int32_t vemba_chat_apply_template(const vemba_model * model, const char * tmpl, const vemba_chat_message * chat,
                                  size_t n_msg, bool add_ass, char * buf, int32_t length) {
    std::string curr_tmpl;
    if (tmpl != nullptr) {
        curr_tmpl = tmpl;
    } else {
        // The model serves only as the source of the template, so it may be null when tmpl is
        // given.
        TEZO_ASSERT(model != nullptr);
        // The whole value, however long, so that markers late in a long template count.
        const char * key = "tokenizer.chat_template";
        // This call only asks for the length. A negative result is taken to mean that no template
        // is stored, and chatml is used.
        const int32_t n = vemba_model_meta_val_str(model, key, nullptr, 0);
        if (n < 0) {
            curr_tmpl = "chatml";
        } else {
            // One byte more than the text, for the terminating zero, which assign then leaves out
            // by taking n characters.
            std::vector<char> value((size_t) n + 1);
            vemba_model_meta_val_str(model, key, value.data(), value.size());
            curr_tmpl.assign(value.data(), (size_t) n);
        }
    }

    std::vector<chat_turn> turns;
    turns.reserve(n_msg);
    for (size_t i = 0; i < n_msg; i++) {
        // Null roles and contents become empty strings, since a std::string must not be built from
        // a null pointer.
        turns.push_back({ chat[i].role ? chat[i].role : "", chat[i].content ? chat[i].content : "" });
    }

    std::string formatted;
    if (!chat_template_apply(curr_tmpl, turns, add_ass, formatted)) {
        return -1;
    }
    // A larger size would not survive the cast to int32_t in the return below.
    if (formatted.size() > (size_t) INT32_MAX) {
        VEMBA_LOG_ERROR("%s: the formatted chat is longer than %d bytes\n", "vemba_chat_apply_template", INT32_MAX);
        return -1;
    }
    if (buf != nullptr && length > 0) {
        // Like strncpy: a shorter text is padded with zeros, a longer one is cut without one.
        const size_t n = formatted.size() < (size_t) length ? formatted.size() : (size_t) length;
        // With 40 bytes of text, a length of 64 gives 40 bytes and 24 zeros. A length of 16 gives
        // 16 bytes and no zero, and the returned 40 tells the caller that the text was cut.
        memcpy(buf, formatted.data(), n);
        memset(buf + n, 0, (size_t) length - n);
    }
    return (int32_t) formatted.size();
}
