// Redaction of secrets in command outputs, line by line, with PCRE2.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tech_bundle {

extern const char kRedacted[];  // what replaces a secret

class Redactor {
  public:
    Redactor();
    ~Redactor();
    Redactor(const Redactor &) = delete;
    Redactor &operator=(const Redactor &) = delete;

    // Adds the default rules for device-configuration secrets, and the
    // removal of the body of every PEM private-key block.
    void add_defaults();
    // Adds a rule. Capture group 1, when the pattern has one, is the secret;
    // otherwise the whole match is. False with *error on a bad pattern.
    bool add(const std::string &pattern, std::string *error);

    // Replaces every secret in text; the number of replacements.
    std::size_t apply(std::string *text) const;
    bool empty() const { return rules_.empty() && !key_blocks_; }

  private:
    struct Rule;
    std::size_t apply_line(std::string_view line, std::string *out) const;
    std::vector<std::unique_ptr<Rule>> rules_;
    bool key_blocks_ = false;
};

}  // namespace tech_bundle
