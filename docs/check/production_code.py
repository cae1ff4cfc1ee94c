"""What the code checks read as production code: the C++ files under cmd/ and src/ whose names do
not mark them as test code (a name holding "test", "fixture", "fake_" or "standin")."""
import os
import re

TEST_NAME = re.compile(r'test|fixture|fake_|standin')


def files(root):
    """The production files' paths relative to root, folder by folder, names sorted."""
    for top in ('cmd', 'src'):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith(('.h', '.cpp')) and not TEST_NAME.search(name):
                    yield os.path.relpath(os.path.join(dirpath, name), root)
