/*
 * Finds the processes whose working directory or open files lie on a volume, then names and orders
 * them for display. `on` builds the whole list, asking `blockingPath` for each process and `name`
 * and `owningApp` for those that match, while `firstBlocker` stops at the first match. Both drop a
 * trailing slash first, because `blockingPath` takes the volume without one.
 */
#include "helper/agent/Blockers.h"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/dbus/ProcessInfo.h"
#include "shared/HelperProtocol.h"
#include "shared/Paths.h"

namespace veldrin::agent::Blockers {

namespace {

std::string withoutTrailingSlash(const std::string& path) {
    if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

// Code points of a text folded for comparison: decomposed, case-folded, and (for the primary
// comparison) without combining marks. Invalid UTF-8 falls back to the bytes.
std::u32string folded(const std::string& text, bool stripMarks) {
    // COMPAT also splits compatibility characters, so the ligature "ﬁ" equals "fi"; IGNORE drops
    // invisible ones such as the soft hyphen.
    int options = UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE;
    if (stripMarks) options |= UTF8PROC_STRIPMARK;
    utf8proc_uint8_t* mapped = nullptr;
    auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()),
                               static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                               static_cast<utf8proc_option_t>(options));
    std::u32string out;
    // On an error `mapped` stays null, which `free` accepts. Each byte then stands as one code
    // point, so such names still have a fixed order.
    if (length < 0 || !mapped) {
        for (unsigned char c : text) out.push_back(c);
        std::free(mapped);
        return out;
    }
    const utf8proc_uint8_t* p = mapped;
    utf8proc_ssize_t left = length;
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) break;
        out.push_back(static_cast<char32_t>(cp));
        p += n;
        left -= n;
    }
    std::free(mapped);
    return out;
}

bool isDigit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

// Walks both texts in step, taking a run of digits as one unit when both sides have one. "file10"
// against "file9" reaches the runs "10" and "9", and the longer run wins, so "file9" sorts first.
int compareFolded(const std::u32string& a, const std::u32string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t iEnd = i, jEnd = j;
            while (iEnd < a.size() && isDigit(a[iEnd])) ++iEnd;
            while (jEnd < b.size() && isDigit(b[jEnd])) ++jEnd;
            // Leading zeros are skipped but the last digit stays: "007" becomes "7" and "000"
            // becomes "0". "7" and "007" therefore tie here.
            size_t iStart = i, jStart = j;
            while (iStart + 1 < iEnd && a[iStart] == U'0') ++iStart;
            while (jStart + 1 < jEnd && b[jStart] == U'0') ++jStart;
            size_t iLen = iEnd - iStart, jLen = jEnd - jStart;
            // Without leading zeros the longer run is the larger number. Nothing is converted to
            // an integer, so long runs cannot overflow.
            if (iLen != jLen) return iLen < jLen ? -1 : 1;
            for (size_t k = 0; k < iLen; ++k) {
                if (a[iStart + k] != b[jStart + k]) return a[iStart + k] < b[jStart + k] ? -1 : 1;
            }
            i = iEnd;
            j = jEnd;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
        ++i;
        ++j;
    }
    // One text is a prefix of the other, and the shorter sorts first.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

int localizedStandardCompare(const std::string& a, const std::string& b) {
    // Accents decide only between texts that tie without them: "resume" and "résumé" are equal
    // here, and the second pass puts "resume" first.
    if (int primary = compareFolded(folded(a, true), folded(b, true))) return primary;
    return compareFolded(folded(a, false), folded(b, false));
}

std::optional<std::string> blockingPath(pid_t pid, const std::string& volume) {
    if (auto cwd = proc::currentDirectory(pid); cwd && paths::isAtOrBelow(*cwd, volume)) return cwd;
    for (auto& file : proc::openFiles(pid)) {
        if (paths::isAtOrBelow(file, volume)) return file;
    }
    return std::nullopt;
}

std::optional<pid_t> firstBlocker(const std::string& volume) {
    std::string path = withoutTrailingSlash(volume);
    pid_t self = ::getpid();
    for (pid_t pid : proc::allPIDs()) {
        if (pid < 2 || pid == self) continue;
        if (blockingPath(pid, path)) return pid;
    }
    return std::nullopt;
}

std::string name(pid_t pid, const RunningApplications& apps) {
    if (auto app = apps.byProcess(pid); app && app->localizedName) return *app->localizedName;
    return proc::name(pid);
}

std::optional<std::string> owningApp(pid_t pid, const RunningApplications& apps) {
    pid_t current = pid;
    // The process itself is looked up before the budget is touched, so at most 12 processes are
    // examined: itself and 11 ancestors.
    int budget = kAncestorBudget;
    for (;;) {
        // The nearest regular application ends the walk even when it has no localized name; the
        // result is then empty and `on` uses the process name.
        if (auto app = apps.byProcess(current); app && app->regular) return app->localizedName;
        auto parent = proc::parent(current);
        if (!parent || *parent < 2 || *parent == current) return std::nullopt;
        if (budget == 0) return std::nullopt;
        --budget;
        current = *parent;
    }
}

std::vector<Hit> on(const std::string& volume, const RunningApplications& apps) {
    std::string path = withoutTrailingSlash(volume);
    pid_t self = ::getpid();
    // Keyed by pid, so a pid listed twice gives one hit and the hits come out in ascending pid
    // order. The stable sort below keeps that order among hits of the same application.
    std::map<pid_t, Hit> hits;
    for (pid_t pid : proc::allPIDs()) {
        if (pid < 2 || pid == self) continue;
        auto what = blockingPath(pid, path);
        if (!what) continue;
        Hit hit;
        hit.pid = pid;
        hit.process = name(pid, apps);
        hit.app = owningApp(pid, apps).value_or(hit.process);
        hit.what = *what;
        hits[pid] = std::move(hit);
    }
    std::vector<Hit> sorted;
    sorted.reserve(hits.size());
    for (auto& [pid, hit] : hits) sorted.push_back(std::move(hit));
    std::stable_sort(sorted.begin(), sorted.end(), [](const Hit& a, const Hit& b) {
        return localizedStandardCompare(a.app, b.app) < 0;
    });
    return sorted;
}

std::vector<Hit> on(const std::string& volume) {
    return on(volume, RunningApplications::fromEnvironment());
}

std::string line(const Hit& hit) {
    return protocol::joinBlockerLine({std::to_string(hit.pid), hit.app, hit.process, hit.what});
}

}  // namespace veldrin::agent::Blockers
