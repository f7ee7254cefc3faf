// The YAML writers of the run log and its time stamp. Text values go through yaml-cpp's emitter
// and are read back with yaml-cpp before they are used, so a run log always parses to the texts
// the run had, whatever a prompt or a path holds.
#include "common.h"

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

// Whether line (one "k: <scalar>" document, possibly with a trailing comment) reads back as text.
bool reads_back(const std::string & document, const std::string & text) {
    try {
        const YAML::Node root = YAML::Load(document);
        const YAML::Node value = root["k"];
        return value.IsScalar() && value.as<std::string>() == text;
    } catch (const YAML::Exception &) {
        return false;
    }
}

// A plain scalar that another reader would take for a boolean or a number is quoted, so the
// value stays text for every YAML reader, not only for one that asks for a string.
bool plain_looks_typed(const std::string & scalar) {
    try {
        const YAML::Node node = YAML::Load(scalar);
        if (!node.IsScalar()) {
            return true;
        }
        bool b;
        double d;
        return YAML::convert<bool>::decode(node, b) || YAML::convert<double>::decode(node, d);
    } catch (const YAML::Exception &) {
        return true;
    }
}

std::string emit(const std::string & text, bool double_quoted) {
    YAML::Emitter e;
    if (double_quoted) {
        e << YAML::DoubleQuoted;
    }
    e << text;
    return e.c_str();
}

} // namespace

std::string yaml_scalar(const std::string & text) {
    if (text.empty()) {
        return "\"\"";
    }
    std::string out = emit(text, false);
    const bool plain = out[0] != '"' && out[0] != '\'';
    if ((plain && plain_looks_typed(out)) || out.find('\n') != std::string::npos ||
        !reads_back("k: " + out + " # c\n", text)) {
        out = emit(text, true);
    }
    return out;
}

namespace {

template <typename T>
void dump_vector_yaml(FILE * stream, const char * prop_name, const std::vector<T> & data, const char * format) {
    if (data.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    fprintf(stream, "%s: [", prop_name);
    for (size_t i = 0; i < data.size(); ++i) {
        fprintf(stream, format, data[i]);
        fputs(i + 1 < data.size() ? ", " : "]\n", stream);
    }
}

} // namespace

void dump_vector_float_yaml(FILE * stream, const char * prop_name, const std::vector<float> & data) {
    dump_vector_yaml(stream, prop_name, data, "%e");
}

void dump_vector_int_yaml(FILE * stream, const char * prop_name, const std::vector<int> & data) {
    dump_vector_yaml(stream, prop_name, data, "%d");
}

void dump_string_yaml_multiline(FILE * stream, const char * prop_name, const std::string & data) {
    const bool edge_space = !data.empty() && (isspace(static_cast<unsigned char>(data.front())) ||
                                              isspace(static_cast<unsigned char>(data.back())));
    if (!edge_space && data.find('\n') != std::string::npos) {
        // A literal block with the final line break stripped holds the lines exactly as typed.
        std::string block = "|-\n";
        size_t start = 0;
        while (true) {
            const size_t nl = data.find('\n', start);
            const std::string line = data.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            block += line.empty() ? std::string() : "  " + line;
            block += "\n";
            if (nl == std::string::npos) {
                break;
            }
            start = nl + 1;
        }
        if (reads_back("k: " + block, data)) {
            fprintf(stream, "%s: %s", prop_name, block.c_str());
            return;
        }
    }
    fprintf(stream, "%s: %s\n", prop_name, yaml_scalar(data).c_str());
}

std::string get_sortable_timestamp() {
    using clock = std::chrono::system_clock;
    const clock::time_point now = clock::now();
    const std::time_t as_time_t = clock::to_time_t(now);
    std::tm local{};
    localtime_r(&as_time_t, &local);
    char date[32];
    std::strftime(date, sizeof(date), "%Y_%m_%d-%H_%M_%S", &local);
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000LL;
    char fraction[16];
    snprintf(fraction, sizeof(fraction), "%09lld", ns < 0 ? ns + 1000000000LL : ns);
    return std::string(date) + "." + fraction;
}
