# The application's own words ask for "make install" when the configuration is missing.
.PHONY: install run test

install:
	scripts/install-config

run:
	scripts/run

test:
	scripts/test
