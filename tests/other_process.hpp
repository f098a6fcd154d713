#pragma once
// Another program's process, running until the object goes (then it is ended): a process id
// that stays in use meanwhile. Here cat waiting on its standard input; on Windows a
// suspended copy of this program, since its console programs end at once without a console.

namespace nim::test {

class OtherProcess {
public:
    OtherProcess();  // throws std::runtime_error when it can't start
    ~OtherProcess();
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;
    long long pid() const { return pid_; }

private:
    long long pid_ = -1;
    void* handle_ = nullptr;  // the ChildProcess here, the process handle on Windows
};

}  // namespace nim::test
