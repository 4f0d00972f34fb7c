/*
 * Checks the conversion between paths and file URLs in both directions: a table takes each path to
 * its URL and back, and a second test covers unusual spellings and URLs that must be refused.
 */
#include <gtest/gtest.h>

#include "Base/FileURL.hpp"

using namespace sayloom::platform;

TEST(FileURL, PathsBecomePercentEncodedFileURLs) {
    struct Case {
        const char* path;
        bool isDirectory;
        const char* url;
    } cases[] = {
        {"/home/u/.claude/skills/sayloom/SKILL.md", false, "file:///home/u/.claude/skills/sayloom/SKILL.md"},
        {"/h/snap", true, "file:///h/snap/"},
        {"/h/snap/", true, "file:///h/snap/"},
        {"/", true, "file:///"},
        {"/My Models/a#b?c%d", false, "file:///My%20Models/a%23b%3Fc%25d"},
        {"/caf\xC3\xA9/x", false, "file:///caf%C3%A9/x"},
        {"/keep/!$&'()*+,-.:;=@_~", false, "file:///keep/!$&'()*+,-.:;=@_~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileURLString(c.path, c.isDirectory), c.url) << c.path;
        // A trailing slash marks a folder only in the URL: /h/snap/ reads back as /h/snap, while
        // the size check keeps the root as /.
        std::string expected = c.path;
        while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
        EXPECT_EQ(pathFromFileURLString(c.url), std::filesystem::path(expected)) << c.url;
    }
}

TEST(FileURL, OnlyLocalFileURLsReadBack) {
    // The scheme matches in any case, localhost counts as local, and %2F becomes a separator.
    EXPECT_EQ(pathFromFileURLString("FILE://localhost/a%2Fb/c/"), std::filesystem::path("/a/b/c"));
    for (const char* wrong :
         {"/plain/path", "http://host/x", "file://host/x", "file:relative", "file:///bad%2", "file:///bad%zz", ""})
        EXPECT_FALSE(pathFromFileURLString(wrong)) << wrong;
}
