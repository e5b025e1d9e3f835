// The redaction corpora: tests/bundle/corpus/{secrets,ordinary}/*.txt.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bundle_test {

// The corpus files of one folder, sorted by name.
inline std::vector<std::string> corpus_files(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) {
            names.push_back(dir + "/" + n);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace bundle_test
