import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import fake, fake_service_process  # noqa: E402,F401
