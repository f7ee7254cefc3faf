// Chat templates: every family formats one conversation, found by its name and by marker texts,
// with and without the assistant prefix; the detection order; the model's own template read
// whole; the buffer contract.
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "vemba/context_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// System, user, assistant, user: the shortest chat that shows a system text joined to or kept
// apart from the first user turn, a finished assistant turn with its end marker, and a last user
// turn for the assistant prefix to follow.
const std::vector<vemba_chat_message> CONVERSATION = {
    { "system", "You are a helpful assistant" },
    { "user", "Hello" },
    { "assistant", "Hi there" },
    { "user", "Who are you" },
};

// The whole text through the public function, asked once for the length and once for the text.
std::string apply(const vemba_model * model, const char * tmpl, const std::vector<vemba_chat_message> & chat,
                  bool add_ass, int32_t * result = nullptr) {
    // A null buffer with length 0 makes this a pure length query.
    const int32_t n = vemba_chat_apply_template(model, tmpl, chat.data(), chat.size(), add_ass, nullptr, 0);
    // The caller gets the raw return value, so a negative code reaches it as well as a length.
    if (result != nullptr) {
        *result = n;
    }
    if (n < 0) {
        return "<unrecognised>";
    }
    // Exactly n bytes, with no room for a terminating zero, because the function does not count
    // one.
    std::string text((size_t) n, '\0');
    // Both calls must agree on the length. This is EXPECT and not ASSERT because gtest's fatal
    // assertions can only be used in functions that return void.
    EXPECT_EQ(vemba_chat_apply_template(model, tmpl, chat.data(), chat.size(), add_ass, text.data(), n), n);
    return text;
}

// One row serves four checks: the template argument is either name or markers, and add_ass is off
// or on. Text and prefix are kept apart so that the expected string is text alone or text followed
// by prefix.
struct family_case {
    const char * name;
    const char * markers;  // a template source fragment that holds the family's markers
    std::string  text;     // the conversation without the assistant prefix
    std::string  prefix;   // what add_ass appends
};

// In the marker column "\\n" is a backslash and an n, as template source spells it, while "\n" in
// the expected texts is a real line feed. Each marker fragment must avoid the markers of families
// tried earlier. The phi3 row, for example, leaves out "<|user|>", because together with that
// marker the text would be taken for zephyr.
const std::vector<family_case> & family_cases() {
    static const std::vector<family_case> cases = {
        { "chatml", "{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>'}}",
          "<|im_start|>system\nYou are a helpful assistant<|im_end|>\n<|im_start|>user\nHello<|im_end|>\n"
          "<|im_start|>assistant\nHi there<|im_end|>\n<|im_start|>user\nWho are you<|im_end|>\n",
          "<|im_start|>assistant\n" },
        { "vemba2", "{{ '[INST] ' + message['content'] + ' [/INST]' }}",
          "[INST] You are a helpful assistant\nHello [/INST]Hi there</s>[INST] Who are you [/INST]", "" },
        { "zephyr", "{{ '<|user|>\\n' + message['content'] + eos_token }}",
          "<|system|>\nYou are a helpful assistant<|endoftext|>\n<|user|>\nHello<|endoftext|>\n"
          "<|assistant|>\nHi there<|endoftext|>\n<|user|>\nWho are you<|endoftext|>\n",
          "<|assistant|>\n" },
        { "monarch", "{{ bos_token + message['role'] + '\\n' + message['content'] + eos_token }}",
          "system\nYou are a helpful assistant</s>\n<s>user\nHello</s>\n<s>assistant\nHi there</s>\n"
          "<s>user\nWho are you</s>\n",
          "<s>assistant\n" },
        { "gemma", "{{ '<start_of_turn>' + role + '\\n' + message['content'] | trim + '<end_of_turn>\\n' }}",
          "<start_of_turn>user\nYou are a helpful assistant\n\nHello<end_of_turn>\n"
          "<start_of_turn>model\nHi there<end_of_turn>\n<start_of_turn>user\nWho are you<end_of_turn>\n",
          "<start_of_turn>model\n" },
        { "orion", "{{ 'Human: ' + message['content'] + '\\n\\nAssistant: ' + eos_token }}",
          "Human: You are a helpful assistant\n\nHello\n\nAssistant: </s>Hi there</s>Human: Who are you\n\nAssistant: </s>",
          "" },
        { "openchat", "{{ 'GPT4 Correct ' + message['role'].title() + ': ' + message['content'] }}",
          "You are a helpful assistant<|end_of_turn|>GPT4 Correct User: Hello<|end_of_turn|>"
          "GPT4 Correct Assistant: Hi there<|end_of_turn|>GPT4 Correct User: Who are you<|end_of_turn|>",
          "GPT4 Correct Assistant:" },
        { "vicuna", "{{ 'USER: ' + message['content'] + '\\nASSISTANT: ' }}",
          "You are a helpful assistant\n\nUSER: Hello\nASSISTANT: Hi there</s>\nUSER: Who are you\n", "ASSISTANT:" },
        { "vicuna-orca", "{{ 'SYSTEM: ' + system + '\\nUSER: ' + message['content'] + '\\nASSISTANT: ' }}",
          "SYSTEM: You are a helpful assistant\nUSER: Hello\nASSISTANT: Hi there</s>\nUSER: Who are you\n",
          "ASSISTANT:" },
        { "deepseek", "{{ '### Instruction:\\n' + message['content'] + '\\n' }}{{ '<|EOT|>' }}",
          "You are a helpful assistant### Instruction:\nHello\n### Response:\nHi there\n<|EOT|>\n"
          "### Instruction:\nWho are you\n",
          "### Response:\n" },
        { "command-r", "{{ '<|START_OF_TURN_TOKEN|><|USER_TOKEN|>' + message['content'] }}",
          "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>You are a helpful assistant<|END_OF_TURN_TOKEN|>"
          "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>Hello<|END_OF_TURN_TOKEN|>"
          "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>Hi there<|END_OF_TURN_TOKEN|>"
          "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>Who are you<|END_OF_TURN_TOKEN|>",
          "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>" },
        { "vemba3", "{{ '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n' }}",
          "<|start_header_id|>system<|end_header_id|>\n\nYou are a helpful assistant<|eot_id|>"
          "<|start_header_id|>user<|end_header_id|>\n\nHello<|eot_id|>"
          "<|start_header_id|>assistant<|end_header_id|>\n\nHi there<|eot_id|>"
          "<|start_header_id|>user<|end_header_id|>\n\nWho are you<|eot_id|>",
          "<|start_header_id|>assistant<|end_header_id|>\n\n" },
        { "phi3", "{{ '<|assistant|>\\n' + message['content'] + '<|end|>\\n' }}",
          "<|system|>\nYou are a helpful assistant<|end|>\n<|user|>\nHello<|end|>\n<|assistant|>\nHi there<|end|>\n"
          "<|user|>\nWho are you<|end|>\n",
          "<|assistant|>\n" },
    };
    // The table is built on the first call and lives until the program ends, so the returned
    // reference stays valid.
    return cases;
}

// Runs each row through both ways of choosing a family. No model is passed, so the result can
// depend only on the template argument.
TEST(ChatTemplate, EveryFamilyByNameAndByMarkers) {
    for (const family_case & c : family_cases()) {
        for (const char * tmpl : { c.name, c.markers }) {
            for (const bool add_ass : { false, true }) {
                // Filled by apply with the function's return value, so that the length is checked
                // apart from the text.
                int32_t n = 0;
                const std::string want = c.text + (add_ass ? c.prefix : "");
                EXPECT_EQ(apply(nullptr, tmpl, CONVERSATION, add_ass, &n), want) << tmpl << " add_ass " << add_ass;
                // The returned number counts the bytes of the text and nothing more; a counted
                // terminating zero would make it one too large.
                EXPECT_EQ(n, (int32_t) want.size()) << tmpl;
            }
        }
    }
}

// Each template here holds markers of more than one family, or only half of a pair. The output
// tells which family won, so a reordering of the detection shows up here.
TEST(ChatTemplate, DetectionOrderDecidesBetweenFamilies) {
    // A single user turn is enough to tell the families apart by their end markers.
    const std::vector<vemba_chat_message> one = { { "user", "Hi" } };
    // chatml is tried before vemba2, zephyr before phi3.
    EXPECT_EQ(apply(nullptr, "<|im_start|> [INST]", one, false), "<|im_start|>user\nHi<|im_end|>\n");
    // Zephyr closes the turn with "<|endoftext|>" and phi3 with "<|end|>", so the ending shows the
    // winner although both families open the turn alike.
    EXPECT_EQ(apply(nullptr, "<|user|> <|assistant|> <|end|>", one, false), "<|user|>\nHi<|endoftext|>\n");
    // Families with two markers need both.
    EXPECT_EQ(apply(nullptr, "USER: only", one, false), "<unrecognised>");
    EXPECT_EQ(apply(nullptr, "<|start_header_id|> only", one, false), "<unrecognised>");
}

TEST(ChatTemplate, TheVariantsOfTheSecondFamilyComeFromTheTemplate) {
    // Four fragments in one string, each switching on a variation. Compared with the plain
    // "[INST]" row of the family table, the output gains the <<SYS>> wrapper, spaces around the
    // reply and "<s>" before the second turn, and the message texts lose their outer spaces.
    const std::string tmpl = "[INST] <<SYS>> ' ' + eos_token bos_token + '[INST] content.strip()";
    const std::vector<vemba_chat_message> chat = {
        { "system", " be brief " }, { "user", " Hello " }, { "assistant", "Hi" }, { "user", "Again" },
    };
    // Traced: " be brief " becomes "be brief" inside the wrapper, " Hello " closes the first turn
    // as "Hello", "Hi" becomes " Hi </s>", and "<s>" opens the next turn. The assistant prefix is
    // asked for, yet nothing follows the last "[/INST]".
    EXPECT_EQ(apply(nullptr, tmpl.c_str(), chat, true),
              "[INST] <<SYS>>\nbe brief\n<</SYS>>\n\nHello [/INST] Hi </s><s>[INST] Again [/INST]");
}

TEST(ChatTemplate, TrimmingFamiliesAndOthers) {
    // Spaces, a tab and a line feed on the outside, so that trimming only spaces would not be
    // enough to pass.
    const std::vector<vemba_chat_message> chat = { { "user", " \t Hello \n" } };
    // Chatml copies the content byte for byte: the message's own line feed stands directly before
    // the end marker.
    EXPECT_EQ(apply(nullptr, "chatml", chat, false), "<|im_start|>user\n \t Hello \n<|im_end|>\n");
    EXPECT_EQ(apply(nullptr, "gemma", chat, false), "<start_of_turn>user\nHello<end_of_turn>\n");
    EXPECT_EQ(apply(nullptr, "phi3", chat, false), "<|user|>\nHello<|end|>\n");
    EXPECT_EQ(apply(nullptr, "command-r", chat, false),
              "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>Hello<|END_OF_TURN_TOKEN|>");
}

TEST(ChatTemplate, RolesTheFormatsDoNotKnow) {
    // The role "tool" is none of system, user or assistant. The known user turn after it shows
    // that formatting goes on afterwards.
    const std::vector<vemba_chat_message> chat = { { "tool", "42" }, { "user", "ok" } };
    // Deepseek drops the whole message, content included, and not just its role.
    EXPECT_EQ(apply(nullptr, "deepseek", chat, false), "### Instruction:\nok\n");
    // Chatml writes whatever role it is given, unchanged.
    EXPECT_EQ(apply(nullptr, "chatml", chat, false), "<|im_start|>tool\n42<|im_end|>\n<|im_start|>user\nok<|im_end|>\n");
    // Openchat also keeps the message but writes the role with a capital first letter: "tool"
    // becomes "Tool".
    EXPECT_EQ(apply(nullptr, "openchat", chat, false),
              "GPT4 Correct Tool: 42<|end_of_turn|>GPT4 Correct User: ok<|end_of_turn|>");
    // Gemma: a system text waits for the next turn that is not the model's; as the last message
    // it leaves no trace.
    EXPECT_EQ(apply(nullptr, "gemma", { { "user", "a" }, { "system", "s" } }, false),
              "<start_of_turn>user\na<end_of_turn>\n");
}

TEST(ChatTemplate, AnEmptyConversation) {
    // With no messages only the prefix remains: 12 bytes of marker, 9 of role name and a line
    // feed, 22 in all.
    EXPECT_EQ(apply(nullptr, "chatml", {}, true), "<|im_start|>assistant\n");
    EXPECT_EQ(apply(nullptr, "chatml", {}, false), "");
    // This family writes its opening "[INST] " before it looks at any message, so even an empty
    // chat yields these 7 bytes. The next check expects the same without add_ass, which therefore
    // adds nothing here.
    EXPECT_EQ(apply(nullptr, "vemba2", {}, true), "[INST] ");
    EXPECT_EQ(apply(nullptr, "vemba2", {}, false), "[INST] ");
}

TEST(ChatTemplate, UnknownTemplatesLeaveTheBufferAlone) {
    // Filled to the last byte and without a terminating zero, so it must be compared by its size
    // and not as a C string.
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(vemba_chat_apply_template(nullptr, "no such family", CONVERSATION.data(), CONVERSATION.size(), true, buf,
                                        sizeof(buf)),
              -1);
    EXPECT_EQ(std::string(buf, sizeof(buf)), "xxxxxxxx");
    EXPECT_EQ(vemba_chat_apply_template(nullptr, "", CONVERSATION.data(), 0, true, nullptr, 0), -1);
}

TEST(ChatTemplate, TheBufferContract) {
    const std::vector<vemba_chat_message> one = { { "user", "Hi" } };
    // 17 bytes open the turn, 2 are the content, 11 close it and 22 are the prefix, so n is 52.
    // The cases below are built around that number.
    const std::string whole = "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n";
    const int32_t n = (int32_t) whole.size();

    // Too small: the first length bytes, no terminating zero, the full length returned.
    std::vector<char> small(10, 'x');
    // A guard element just behind the 10 bytes the function is told about; a terminating zero
    // written there would replace it.
    small.push_back('y');
    // A return value above the given length is how a caller learns that the text was cut: 52
    // against 10 here.
    EXPECT_EQ(vemba_chat_apply_template(nullptr, "chatml", one.data(), 1, true, small.data(), 10), n);
    // Reads the guard too: the expected 11 bytes are "<|im_start" and then "y".
    EXPECT_EQ(std::string(small.data(), 11), whole.substr(0, 10) + "y");

    // Larger: the text, then zeros up to length.
    std::vector<char> large((size_t) n + 5, 'x');
    // Length 57 for 52 bytes of text, which leaves 5 bytes to be zeroed.
    EXPECT_EQ(vemba_chat_apply_template(nullptr, "chatml", one.data(), 1, true, large.data(), n + 5), n);
    EXPECT_EQ(std::string(large.data(), (size_t) n), whole);
    // Both strings are built with an explicit length; a C string comparison would stop at the
    // first zero and miss leftover 'x' bytes after it.
    EXPECT_EQ(std::string(large.data() + n, 5), std::string(5, '\0'));

    // Exactly the length: no zero follows.
    std::vector<char> exact((size_t) n + 1, 'x');
    EXPECT_EQ(vemba_chat_apply_template(nullptr, "chatml", one.data(), 1, true, exact.data(), n), n);
    // The element behind the given length keeps its value, so a caller who needs a C string has to
    // offer at least n + 1 bytes.
    EXPECT_EQ(exact[(size_t) n], 'x');

    // Length 0 or no buffer: nothing copied.
    char untouched = 'x';
    // The pointer is valid here and only the length forbids writing; the last check turns this
    // round, with a null pointer and a length of 100.
    EXPECT_EQ(vemba_chat_apply_template(nullptr, "chatml", one.data(), 1, true, &untouched, 0), n);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(vemba_chat_apply_template(nullptr, "chatml", one.data(), 1, true, nullptr, 100), n);
}

// A vocabulary-only factory model, with "tokenizer.chat_template" when tmpl is given.
vk_test::model_handle model_with_template(const std::string * tmpl) {
    vk_test::tiny_model_spec spec;
    spec.vocab = vk_test::tiny_vocab::spm;
    vk_test::model_fixture f = vk_test::tiny_model(spec);
    // A pointer, so that a missing key can be told from a key with some value; the two take
    // different paths when the template is chosen.
    if (tmpl != nullptr) {
        f.set_str("tokenizer.chat_template", *tmpl);
    }
    return vk_test::load_model_fixture(f, true);
}

TEST(ChatTemplate, TheModelsOwnTemplate) {
    const std::vector<vemba_chat_message> one = { { "user", "Hi" } };

    // A family name as the whole value selects that family.
    const std::string gemma = "gemma";
    // Kept until the end of the test, because it serves again below to show that a given template
    // overrides the model's.
    vk_test::model_handle by_name = model_with_template(&gemma);
    // Fatal, because the next line passes the model on, and a null one without a template ends the
    // process.
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(apply(by_name.get(), nullptr, one, true), "<start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n");

    // A marker far past the first 2,047 bytes of a long template still counts.
    const std::string long_tmpl = std::string(5000, ' ') + "{{ '<|start_header_id|>' + role + '<|end_header_id|>' }}";
    vk_test::model_handle late_marker = model_with_template(&long_tmpl);
    ASSERT_NE(late_marker, nullptr);
    EXPECT_EQ(apply(late_marker.get(), nullptr, one, false), "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>");

    // Without the key: chatml. A given template wins over the model's.
    vk_test::model_handle none = model_with_template(nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(apply(none.get(), nullptr, one, false), "<|im_start|>user\nHi<|im_end|>\n");
    EXPECT_EQ(apply(by_name.get(), "zephyr", one, false), "<|user|>\nHi<|endoftext|>\n");

    // The key is present but holds no family's marker. The answer is -1 and not chatml: the
    // fallback is for a missing key only.
    const std::string unknown = "{{ messages }}";
    vk_test::model_handle unsupported = model_with_template(&unknown);
    ASSERT_NE(unsupported, nullptr);
    EXPECT_EQ(vemba_chat_apply_template(unsupported.get(), nullptr, one.data(), 1, true, nullptr, 0), -1);
}

// With neither a template nor a model there is nowhere to take a format from, and the call ends
// the process instead of returning -1. gtest runs the statement in a child process and looks for
// the given text in its error output.
TEST(ChatTemplateDeathTest, NoModelAndNoTemplate) {
    const vemba_chat_message one = { "user", "Hi" };
    EXPECT_DEATH(vemba_chat_apply_template(nullptr, nullptr, &one, 1, true, nullptr, 0), "model != nullptr");
}

} // namespace
