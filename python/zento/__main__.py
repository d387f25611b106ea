import sys

from zento.client.cli import main

sys.exit(main())
