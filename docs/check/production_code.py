"""What the code checks read as production code: the C++ files under cmd/ and src/ whose names do
not mark them as test code (a test source "<what>_test.cpp", a helper only tests include
"testing.h" or "<what>_testing.h", its source "testing.cpp" or "<what>_testing.cpp")."""
import os
import re

TEST_NAME = re.compile(r'(_test\.cpp|(^|_)testing\.(h|cpp))$')


def files(root):
    """The production files' paths relative to root, folder by folder, names sorted."""
    for top in ('cmd', 'src'):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith(('.h', '.cpp')) and not TEST_NAME.search(name):
                    yield os.path.relpath(os.path.join(dirpath, name), root)
