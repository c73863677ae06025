#!/usr/bin/env node
// Starts the MCP reference server (@modelcontextprotocol/server-everything) over standard input and output, for
// the MCP client's tests. A reviewed stdio launch runs one file, given to it as a private snapshot named
// /dev/fd/3; the reference server is many modules that import each other, so this one file is the reviewed
// program and loads the server from the working directory, the folder scripts/install-agents installed it into.
"use strict";

const path = require("node:path");
const { pathToFileURL } = require("node:url");

const entry = path.join(process.cwd(), "node_modules/@modelcontextprotocol/server-everything/dist/transports/stdio.js");
import(pathToFileURL(entry).href);
