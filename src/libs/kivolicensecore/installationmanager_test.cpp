/*
 * Writes small INI registries into temporary folders, searches them for client version 3.4.0, and
 * compares the chosen path, the other fields and the captured log. The first tests use the search
 * of a single file, which never looks at the programs, so paths such as "/a" need not exist. The
 * later ones search a per-user registry, then a system one, then the tool's folder; there the
 * named programs must exist, so the tests create them. Results are often preset to "untouched" to
 * show that a failed search writes nothing.
 */
#include "kivolicensecore/installationmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/systemplaces.h"
#include "kivolicensecore/utils.h"
#include "support/logcapture.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::countOf;
using KivoTest::LogCapture;
using KivoTest::TempDir;
using KivoTest::TempHome;
using KivoTest::writeTextFile;

// The default path is compared by plain concatenation, so licdDir() has to end in a separator. A
// path that is not empty comes back exactly as given.
TEST(InstallationManagerTest, RegistryPath) {
  TempHome home;
  EXPECT_EQ(installationsFilePath(""), home.licdDir() + "installations.ini");
  EXPECT_EQ(installationsFilePath("/x/y.ini"), "/x/y.ini");
}

// One registry text and the path that a client of version 3.4.0 must get from it.
struct ChoiceCase {
  const char* name;
  std::string ini;
  const char* chosenPath;  // nullptr: nothing chosen
};

TEST(InstallationManagerTest, ChoosesTheHighestMatchingVersion) {
  // Together the rows fix the order of choice: the numeric version first, then release over
  // preview, then the byte order of the version text, then the later section. For example, 3.10.0
  // beats 3.9.0 because 10 is greater than 9, although "1" sorts before "9". Release 3.4 beats
  // preview 3.4.0 because the two are equal as numbers and the preview rule comes before the byte
  // order, which would have picked the longer text.
  const ChoiceCase cases[] = {
      {"single section, any name", "[whatever]\nversion=3.4.1\npath=/a\n", "/a"},
      {"keys before the first header count", "version=3.4.1\npath=/a\n", "/a"},
      {"newer preview over older release",
       "[a]\nversion=3.2.0\npath=/rel\n[b]\nversion=3.5.0\npath=/pre\npreview=true\n", "/pre"},
      {"release over preview of the same version (preview first)",
       "[a]\nversion=3.4.0\npath=/pre\npreview=true\n[b]\nversion=3.4.0\npath=/rel\n", "/rel"},
      {"release over preview of the same version (release first)",
       "[a]\nversion=3.4.0\npath=/rel\n[b]\nversion=3.4.0\npath=/pre\npreview=true\n", "/rel"},
      {"release over preview of an equal version written differently",
       "[a]\nversion=3.4\npath=/rel\n[b]\nversion=3.4.0\npath=/pre\npreview=true\n", "/rel"},
      {"only 'true' marks a preview",
       "[a]\nversion=3.4.0\npath=/True\npreview=True\n[b]\nversion=3.4.0\npath=/pre\n"
       "preview=true\n[c]\nversion=3.3.0\npath=/yes\npreview=yes\n",
       "/True"},
      {"numeric order, not byte order",
       "[a]\nversion=3.9.0\npath=/39\n[b]\nversion=3.10.0\npath=/310\n", "/310"},
      {"a higher preview beats a lower release numerically",
       "[a]\nversion=3.9.0\npath=/rel\n[b]\nversion=3.10.0\npath=/pre\npreview=true\n", "/pre"},
      {"byte order breaks a tie of equal versions",
       "[a]\nversion=3.4.0\npath=/long\n[b]\nversion=3.4\npath=/short\n", "/long"},
      {"same version text twice: the later section",
       "[a]\nversion=3.4.0\npath=/first\n[b]\nversion=3.4.0\npath=/second\n", "/second"},
      {"other major versions never chosen",
       "[a]\nversion=2.9.0\npath=/2\n[b]\nversion=4.0.0\npath=/4\n[c]\nversion=3.0\npath=/3\n",
       "/3"},
      {"only other major versions", "[a]\nversion=2.9.0\npath=/2\n[b]\nversion=4.0.0\npath=/4\n",
       nullptr},
      {"empty file", "", nullptr},
      {"all sections broken", "[a]\npath=/p\n[b]\nversion=3.4.0\n[c]\nversion=\npath=/q\n",
       nullptr},
  };
  TempDir dir;
  // Every case overwrites this one file, so each search has to read the file anew.
  const std::string path = dir.file("installations.ini");
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeTextFile(path, c.ini));
    ServiceInstallation chosen;
    // A marker that no row expects as a path, so a search that finds nothing but still assigns a
    // path is noticed.
    chosen.path = "untouched";
    const bool found = findServiceInstallation(path, "3.4.0", chosen);
    EXPECT_EQ(found, c.chosenPath != nullptr);
    EXPECT_EQ(chosen.path, c.chosenPath != nullptr ? c.chosenPath : "untouched");
  }
}

// path, version and source go to their own fields, and the remaining keys land in extras,
// "preview" included even though it also takes part in the choice. Here its value "no" is carried
// over as text.
TEST(InstallationManagerTest, CarriesSourceAndExtras) {
  TempDir dir;
  const std::string path = dir.file("installations.ini");
  ASSERT_TRUE(writeTextFile(
      path, "[svc]\nversion=3.4.2\npath=/opt/svc\nsource=installer\npreview=no\nchannel=x\n"));
  ServiceInstallation chosen;
  LogCapture log;
  // 3.4.2 serves a 3.4.0 client because only the major version has to agree.
  ASSERT_TRUE(findServiceInstallation(path, "3.4.0", chosen));
  EXPECT_EQ(chosen.path, "/opt/svc");
  EXPECT_EQ(chosen.version, "3.4.2");
  EXPECT_EQ(chosen.source, "installer");
  EXPECT_EQ(chosen.extras,
            (std::unordered_map<std::string, std::string>{{"preview", "no"}, {"channel", "x"}}));
  EXPECT_TRUE(
      log.has("[INFO] [installationmanager]: Service version matched the version "
              "requirement of client library 3.4.0 version, found service installation "
              "3.4.2 from: /opt/svc\n"))
      << log.text();
}

// Each case lists the exact warnings and errors of a failed search, and the test also counts them,
// so an additional or repeated line fails it as well.
TEST(InstallationManagerTest, ReportsMisconfigurationAndMisses) {
  TempDir dir;
  const std::string path = dir.file("installations.ini");
  const std::string missing = dir.file("missing.ini");
  const std::string directory = dir.file("adir");
  // The folder exists but cannot be read as a registry, which gives one more parser line than a
  // missing file does.
  ASSERT_TRUE(KivoTest::makeDirectories(directory));
  // The end of the line is left open because the path differs by case; rows append it and the
  // newline.
  const std::string notFound =
      "[WARNING] [installationmanager]: Service version matching the version requirement of "
      "the client library 3.4.0 version could not be found from: ";
  struct Case {
    std::string file;
    std::string content;
    std::vector<std::string> messages;
  };
  // In the first row the sections without a version or a path are reported by section name, while
  // "other" is complete and merely has major version 4, so it gets no line of its own. That makes
  // three lines: two misconfigurations and the final miss.
  const Case cases[] = {
      {path,
       "[noversion]\npath=/p\n[nopath]\nversion=3.4.0\n[other]\nversion=4.0\npath=/q\n",
       {"[WARNING] [installationmanager]: Misconfiguration in '" + path +
            "'. Version not found for: noversion\n",
        "[WARNING] [installationmanager]: Misconfiguration in '" + path +
            "'. Path not found for: nopath\n",
        notFound + path + "\n"}},
      {path,
       "[a]\nversion=2.9.0\npath=/2\n[b]\nversion=4.0.0\npath=/4\n",
       {notFound + path + "\n"}},
      {missing,
       "",
       {"[ERROR] [inifileparser]: Unable to open file for reading: " + missing + "\n",
        "[ERROR] [installationmanager]: Unable to find License Service installation from: " +
            missing + "\n"}},
      {directory,
       "",
       {"[ERROR] [inifileparser]: Cannot read " + directory + ": not a regular file\n",
        "[ERROR] [inifileparser]: Unable to open file for reading: " + directory + "\n",
        "[ERROR] [installationmanager]: Unable to find License Service installation from: " +
            directory + "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Only the regular file is written. The other two paths must stay as they are, one absent and
    // one a folder, or their cases would test nothing.
    if (c.file == path) {
      ASSERT_TRUE(writeTextFile(path, c.content));
    }
    ServiceInstallation chosen;
    LogCapture log;
    EXPECT_FALSE(findServiceInstallation(c.file, "3.4.0", chosen));
    for (const std::string& message : c.messages) {
      EXPECT_TRUE(log.has(message)) << message << "\nin:\n" << log.text();
    }
    // Nothing is reported beyond the expected lines.
    size_t expectedLines = 0;
    // Counts the level marks in the expected texts, for example 3 for the folder case and 2 for
    // the missing file. INFO lines are left out of both counts.
    for (const std::string& message : c.messages) {
      expectedLines += countOf(message, "[WARNING]") + countOf(message, "[ERROR]");
    }
    EXPECT_EQ(countOf(log.text(), "[WARNING]") + countOf(log.text(), "[ERROR]"), expectedLines)
        << log.text();
    EXPECT_TRUE(chosen.path.empty());
  }
}

// The per-user registry decides whenever it names an installation; the
// system registry only fills in when it names none, and the service beside
// the tool only when neither does.
TEST(InstallationManagerTest, SystemRegistryOnlyWhenTheUserOneChoosesNothing) {
  // Its path is only a placeholder, which place() below exchanges for a file in the temporary
  // folder.
  const char* const kSystem = "[kivolicd-system]\nversion=3.4.0\npath=/usr/bin/kivolicd\n";
  // Compared by address further down, not by text, so a row that means the service beside the tool
  // has to use this constant. Another literal with the same letters need not have the same
  // address.
  const char* const kBeside = "beside";
  struct Case {
    const char* name;
    const char* user;    // nullptr: no per-user file
    const char* system;  // nullptr: no system file
    bool serviceBesideTool;
    const char* chosenPath;  // kBeside: the service beside the tool
  };
  // A per-user 3.3.0 wins over a system 3.9.0: versions are compared within one registry, not
  // across the two. "/old" is created like the other programs, so its section is rejected for its
  // major version 2 and not for a missing program.
  const Case cases[] = {
      {"no per-user file", nullptr, kSystem, false, "/usr/bin/kivolicd"},
      {"empty per-user file", "", kSystem, false, "/usr/bin/kivolicd"},
      {"per-user file without a match", "[old]\nversion=2.0\npath=/old\n", kSystem, false,
       "/usr/bin/kivolicd"},
      {"per-user match wins over a newer system one", "[u]\nversion=3.3.0\npath=/home/k\n",
       "[s]\nversion=3.9.0\npath=/usr/bin/kivolicd\n", false, "/home/k"},
      {"per-user match, no system file", "[u]\nversion=3.4.0\npath=/home/k\n", nullptr, false,
       "/home/k"},
      {"neither file", nullptr, nullptr, false, nullptr},
      {"neither matches", "", "[s]\nversion=4.0\npath=/usr/bin/kivolicd\n", false, nullptr},
      {"neither file, service beside the tool", nullptr, nullptr, true, kBeside},
      {"neither matches, service beside the tool", "[old]\nversion=2.0\npath=/old\n",
       "[s]\nversion=4.0\npath=/usr/bin/kivolicd\n", true, kBeside},
      {"per-user match wins over the service beside the tool", "[u]\nversion=3.3.0\npath=/home/k\n",
       nullptr, true, "/home/k"},
      {"system match wins over the service beside the tool", nullptr, kSystem, true,
       "/usr/bin/kivolicd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that neither a registry nor a service program from an earlier
    // row can be found by a later one.
    TempDir dir;
    const std::string user = dir.file("user.ini");
    const std::string system = dir.file("system.ini");
    // The programs named must exist; they live in the temporary folder.
    const auto place = [&dir](std::string text) {
      for (const char* program : {"/home/k", "/usr/bin/kivolicd", "/old"}) {
        std::string name = program;
        // "/home/k" becomes "_home_k", one file name directly in the temporary folder. Without its
        // slashes the name also brings no new match for the loop below, which searches from the
        // start of the text after each replacement.
        std::replace(name.begin(), name.end(), '/', '_');
        const std::string real = dir.file(name);
        EXPECT_TRUE(writeTextFile(real, ""));
        for (size_t at = text.find(program); at != std::string::npos; at = text.find(program))
          text.replace(at, std::string(program).size(), real);
      }
      return text;
    };
    if (c.user != nullptr) {
      ASSERT_TRUE(writeTextFile(user, place(c.user)));
    }
    if (c.system != nullptr) {
      ASSERT_TRUE(writeTextFile(system, place(c.system)));
    }
    const std::string toolDirectory = dir.path() + kPathSeparator + "tool";
    const std::string beside = toolDirectory + kPathSeparator + serviceProgramFileName();
    // The folder is made in every case, but the program only in some. Rows that expect nothing
    // thus show that a tool folder without the program does not count.
    ASSERT_TRUE(createDirectories(toolDirectory));
    if (c.serviceBesideTool) {
      ASSERT_TRUE(writeTextFile(beside, ""));
    }
    ServiceInstallation chosen;
    chosen.path = "untouched";
    // Preset to a marker because "" is a real result here: it stands for the program in the tool's
    // folder.
    std::string registry = "untouched";
    EXPECT_EQ(findServiceInstallationInRegistries(user, system, toolDirectory, "3.4.0", chosen,
                                                  &registry),
              c.chosenPath != nullptr);
    if (c.chosenPath == nullptr) {
      EXPECT_EQ(chosen.path, "untouched");
    } else if (c.chosenPath == kBeside) {
      EXPECT_EQ(chosen.path, beside);
      // No registry names a version for this program, so it takes the client's.
      EXPECT_EQ(chosen.version, "3.4.0");
      EXPECT_EQ(registry, "");
    } else {
      // place() turns the expected placeholder into the same real path that was written to the
      // registry; creating the empty files again changes nothing.
      EXPECT_EQ(chosen.path, place(c.chosenPath));
      // "/home/k" is named by per-user files only.
      EXPECT_EQ(registry, std::string(c.chosenPath) == "/home/k" ? user : system);
    }
  }
}

// A registration whose program is gone costs one WARNING; the next one in the
// registries' order is chosen, the system registry included.
TEST(InstallationManagerTest, RegistrationsWhoseProgramIsGoneAreSkipped) {
  struct Case {
    const char* name;
    std::string user;
    std::string system;
    std::string chosen;  // "": nothing
    int warnings;
  };
  // One folder serves all cases. Both registries are rewritten for each, and the programs a and b
  // stay in place throughout.
  TempDir dir;
  const std::string a = dir.file("a");
  const std::string b = dir.file("b");
  ASSERT_TRUE(writeTextFile(a, ""));
  ASSERT_TRUE(writeTextFile(b, ""));
  // Nothing creates this file, nor the folders above it.
  const std::string gone = dir.file("removed-build/bin/kivolicd");
  // In the second row 3.9.0 is tried first and passed over with one warning, then 3.4.0 from the
  // same file is taken before the system registry is asked. In "all gone" each registry loses its
  // only candidate, which gives two warnings. A section of major version 2 is no candidate, so its
  // missing program costs no warning.
  const Case cases[] = {
      {"gone per-user entry, installed system one",
       "[kivolicd-bundled]\nversion=3.4.0\npath=" + gone + "\n",
       "[s]\nversion=3.4.0\npath=" + a + "\n", a, 1},
      {"gone newest per-user entry, next per-user one",
       "[x]\nversion=3.9.0\npath=" + gone + "\n[y]\nversion=3.4.0\npath=" + b + "\n",
       "[s]\nversion=3.4.0\npath=" + a + "\n", b, 1},
      {"gone release, same version's preview",
       "[r]\nversion=3.4.0\npath=" + gone + "\n[p]\nversion=3.4.0\npath=" + b + "\npreview=true\n",
       "", b, 1},
      {"all gone", "[x]\nversion=3.4.0\npath=" + gone + "\n",
       "[s]\nversion=3.4.0\npath=" + gone + "2\n", "", 2},
      {"other major version gone: silent", "[x]\nversion=2.0\npath=" + gone + "\n",
       "[s]\nversion=3.4.0\npath=" + a + "\n", a, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = dir.file("user.ini");
    const std::string system = dir.file("system.ini");
    ASSERT_TRUE(writeTextFile(user, c.user));
    ASSERT_TRUE(writeTextFile(system, c.system));
    LogCapture log(WARNING);
    ServiceInstallation chosen;
    // The empty tool directory switches off the last fallback, so the result depends on the
    // registries alone. The argument for the chosen registry is left at its default, nullptr.
    EXPECT_EQ(findServiceInstallationInRegistries(user, system, "", "3.4.0", chosen),
              !c.chosen.empty());
    EXPECT_EQ(chosen.path, c.chosen);
    EXPECT_EQ(countOf(log.text(), "does not exist"), static_cast<size_t>(c.warnings)) << log.text();
    if (c.warnings > 0) {
      // The warning has to name the path that was passed over, so that a user can find the stale
      // entry.
      EXPECT_NE(log.text().find(gone), std::string::npos) << log.text();
    }
  }
  // The plain search keeps choosing by the file alone.
  ServiceInstallation chosen;
  ASSERT_TRUE(writeTextFile(dir.file("user.ini"), "[x]\nversion=3.4.0\npath=" + gone + "\n"));
  // The same entry that the search over both registries passes over is still chosen here, because
  // this function does not check the program.
  EXPECT_TRUE(findServiceInstallation(dir.file("user.ini"), "3.4.0", chosen));
  EXPECT_EQ(chosen.path, gone);
}

// The hint is compared word for word, apart from the part that installerWords() supplies. The real
// system path is only required not to be empty.
TEST(InstallationManagerTest, HintNamesTheSystemRegistry) {
  EXPECT_EQ(noInstallationHint("/etc/kivolicd/installations.ini"),
            std::string("Run \"kivolicd --register\" to register a service for this user, or ") +
                KivoTest::installerWords() +
                ", which registers its service in \"/etc/kivolicd/installations.ini\".");
  EXPECT_FALSE(systemInstallationsFilePath().empty());
}

}  // namespace
}  // namespace KivoLicenseCore
