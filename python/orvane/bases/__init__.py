"""The base modules; their public names are available from this package."""
from .objcore import *  # noqa: F401,F403
from .utility import *  # noqa: F401,F403
from .taskdef import *  # noqa: F401,F403
from .instrdef import *  # noqa: F401,F403
from .paramtree import *  # noqa: F401,F403
from .ledger import *  # noqa: F401,F403
