from tarvo_core.utils import logger  # noqa: F401  (reached as tarvo_core.utils.logger)
