"""Running another checkout of kestrov beside this one: the environment that makes its code the one imported."""
import os


def environment(checkout):
    """os.environ with PYTHONPATH at CHECKOUT/python, and its extension in CHECKOUT/build/dev where built."""
    paths = [os.path.join(checkout, "python")]
    build = os.path.join(checkout, "build", "dev")
    if os.path.isdir(build):
        paths.insert(0, build)
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
