// The chat-template families behind vemba_chat_apply_template, open to tests.
#pragma once

#include "vemba.h"

#include <string>
#include <vector>

enum class chat_family {
    unknown,
    chatml,
    vemba2,
    zephyr,
    monarch,
    gemma,
    orion,
    openchat,
    vicuna,
    deepseek,
    command_r,
    vemba3,
    phi3,
};

struct chat_turn {
    std::string role;
    std::string content;
};

// The first family, in the fixed order, whose name the template is or whose markers it contains.
chat_family chat_template_family(const std::string & tmpl);

// Writes the chat in the template's family format into out; false (out empty) when no family
// matches.
bool chat_template_apply(const std::string & tmpl, const std::vector<chat_turn> & chat, bool add_ass, std::string & out);
