// Prints the keys of the service's settings template, one per line, so that
// the shell completions are generated from the template instead of a copy.
// With --man it prints them for the manual pages instead, in scdoc: each
// key with its type, default and meaning, as the template's comments give
// them.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/utils.h"

namespace {

// scdoc reads "*", "_" and "\" as markup.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '*' || c == '_' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

void printManEntry(const std::string& key, const std::string& value,
                   const std::vector<std::string>& comments) {
  std::string type;
  std::string meaning;
  // The first comment is the title; the description follows up to "Type:".
  for (size_t i = 1; i < comments.size(); ++i) {
    if (comments[i].rfind("Type: ", 0) == 0)
      type = comments[i].substr(6);
    else
      meaning += (meaning.empty() ? "" : " ") + comments[i];
  }
  std::cout << "*" << escaped(key) << "* (" << escaped(type) << "; default: "
            << (value.empty() ? std::string("empty") : "_" + escaped(value) + "_") << ")\n"
            << "\t" << escaped(meaning) << "\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  const bool man = argc > 1 && std::strcmp(argv[1], "--man") == 0;
  std::vector<std::string> comments;
  for (const std::string& line :
       KivoLicenseCore::split(KivoLicenseCore::LicdSetup::defaultSettingsText(), '\n')) {
    if (line.rfind("###", 0) == 0) {
      comments.clear();
      continue;
    }
    if (line.rfind("# ", 0) == 0) {
      comments.push_back(line.substr(2));
      continue;
    }
    const size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos)
      continue;
    if (man)
      printManEntry(line.substr(0, equals), line.substr(equals + 1), comments);
    else
      std::cout << line.substr(0, equals) << '\n';
  }
  return std::cout.good() ? 0 : 1;
}
