"""tarvo_core: agents made of skills, trained against simulators."""
