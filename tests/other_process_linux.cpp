#include "other_process.hpp"

#include "nim_process.hpp"

namespace nim::test {

OtherProcess::OtherProcess() {
    ProcessOptions o;
    o.argv = {"/bin/cat"};
    auto* child = new ChildProcess(o);
    handle_ = child;
    pid_ = child->pid();
}

OtherProcess::~OtherProcess() { delete static_cast<ChildProcess*>(handle_); }

}  // namespace nim::test
