"""The include checker against small source trees: what it must flag and what it must let through."""

import os
import tempfile
import unittest

import check_includes


class IncludeOrderTest(unittest.TestCase):
    def found(self, path, line):
        """The violations of a tree holding one file, at `path` under src/, made of `line`."""
        with tempfile.TemporaryDirectory() as root:
            for folder in ("platform", "core", "commands", "console", "web_launcher"):
                os.makedirs(os.path.join(root, "src", folder))
            file = os.path.join(root, "src", path)
            with open(file, "w", encoding="utf-8") as out:
                out.write(line + "\n")
            return list(check_includes.violations(root))

    def test_project_headers_are_checked_in_either_form(self):
        cases = [
            # (file under src/, include line, flagged)
            ("platform/a.cpp", '#include "commands/registry.h"', True),
            ("platform/a.cpp", "#include <commands/registry.h>", True),
            ("platform/a.cpp", "#include<commands/registry.h>", True),
            ("platform/a.cpp", "  #  include <core/engine.h>", True),
            ("console/a.cpp", "#include <web_launcher/router.h>", True),
            ("platform/a.cpp", "#include <tests/support/fake_streetview.h>", True),
            ("commands/a.cpp", "#include <platform/text/utf8.h>", False),
            ("commands/a.cpp", "#include <commands/services.h>", False),
            ("platform/a_test.cpp", "#include <tests/support/fake_streetview.h>", False),
            # Paths are read as the compiler resolves them.
            ("platform/a.cpp", '#include "platform/../commands/registry.h"', True),
            ("platform/a.cpp", "#include <platform/./../commands/registry.h>", True),
            ("platform/a.cpp", '#include "../commands/registry.h"', True),
            ("platform/a.cpp", "#include <../src/commands/registry.h>", True),
            ("platform/a_test.cpp", '#include "tests/../src/commands/registry.h"', True),
            ("commands/a.cpp", '#include "commands/../platform/text/utf8.h"', False),
            ("core/a.cpp", '#include "core/./engine.h"', False),
        ]
        for path, line, flagged in cases:
            with self.subTest(path=path, line=line):
                self.assertEqual(bool(self.found(path, line)), flagged)

    def test_system_and_library_headers_pass(self):
        for line in ("#include <vector>", "#include <sys/wait.h>", "#include <fmt/format.h>",
                     "#include <nlohmann/json.hpp>", '#include "neighbour.h"'):
            with self.subTest(line=line):
                self.assertEqual(self.found("platform/a.cpp", line), [])

    def test_violation_names_the_place_and_the_rule(self):
        self.assertEqual(self.found("platform/a.cpp", "#include <commands/registry.h>"),
                         ["src/platform/a.cpp:1: commands/registry.h (platform may not include commands)"])
        self.assertEqual(self.found("platform/a.cpp", '#include "platform/../commands/registry.h"'),
                         ["src/platform/a.cpp:1: platform/../commands/registry.h (platform may not include commands)"])


if __name__ == "__main__":
    unittest.main()
