# The application's own words ask for "make install" when the configuration is missing.
.PHONY: install install-agents run test

install:
	scripts/install-config

# The pinned Codex and Claude Code packages, for a user without their own (about 820 MB from npm).
install-agents:
	scripts/install-agents

run:
	scripts/run

test:
	scripts/test
