// The tests' stand-in for the program's directory: one of the test's own.
#include "platform_services.h"
#include "runtime_testing.h"

namespace {

class ChosenDir : public ProjectDirSource {
  public:
    QByteArray ProjectDir() const override { return directory; }

    QByteArray directory;
};

ChosenDir chosenDir;

} // namespace

void OverrideProjectDir(const std::string &dir) {
    chosenDir.directory = QByteArray::fromStdString(dir);
    UseProjectDirSource(dir.empty() ? nullptr : &chosenDir);
}
