// exposition.h: Prometheus's text exposition format, as `tovactl metrics` writes it.
#ifndef TOVACTL_EXPOSITION_H
#define TOVACTL_EXPOSITION_H

#include <string>
#include <string_view>

namespace tovactl
{

// Label values escape backslash, quote and newline.
inline std::string label_value(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

struct Exposition {
    std::string text;

    void family(std::string_view name, std::string_view type, std::string_view help)
    {
        text.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }

    // `labels` as they go between the braces (values escaped already), or empty.
    void sample(std::string_view name, std::string_view labels, std::string_view value)
    {
        text.append(name);
        if (!labels.empty())
            text.append("{").append(labels).append("}");
        text.append(" ").append(value).append("\n");
    }
};

}  // namespace tovactl

#endif
