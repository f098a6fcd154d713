#pragma once
// Real file operations with Windows' rules for files in use: a running executable may be
// renamed (the mark moves with it) but not deleted or replaced. Any single operation can
// also be refused by name and target.
#include "companion_swap.hpp"

#include <functional>
#include <set>
#include <string>

namespace nim::test {

class WindowsLikeOps : public FileOps {
public:
    std::set<fs::path> in_use;
    // Refuses the operation when it answers true: op is "exists", "rename", "copy",
    // "remove", "remove_all" or "list"; target is the path written or removed.
    std::function<bool(const std::string& op, const fs::path& target)> refuse;

    bool exists(const fs::path& p) override { return real_file_ops().exists(p); }
    void rename(const fs::path& from, const fs::path& to) override {
        check("rename", to);
        if (in_use.count(to)) fail();
        real_file_ops().rename(from, to);
        if (in_use.erase(from)) in_use.insert(to);
    }
    void copy(const fs::path& from, const fs::path& to) override {
        check("copy", to);
        if (in_use.count(to)) fail();
        real_file_ops().copy(from, to);
    }
    void remove(const fs::path& p) override {
        check("remove", p);
        if (in_use.count(p)) fail();
        real_file_ops().remove(p);
    }
    void remove_all(const fs::path& p) override {
        check("remove_all", p);
        for (const auto& u : in_use)
            if (u.parent_path() == p) fail();
        real_file_ops().remove_all(p);
    }
    std::vector<fs::directory_entry> list(const fs::path& folder) override {
        check("list", folder);
        return real_file_ops().list(folder);
    }

private:
    void check(const std::string& op, const fs::path& target) {
        if (refuse && refuse(op, target)) fail();
    }
    [[noreturn]] static void fail() {
        throw std::system_error(std::make_error_code(std::errc::permission_denied), "in use");
    }
};

}  // namespace nim::test
