#!/usr/bin/env node
// Starts the MCP reference server (@modelcontextprotocol/server-everything) in its Streamable HTTP mode, for the
// MCP client's tests: on 127.0.0.1 only and on a port of the system's choosing, which it prints as
// "listening PORT" (the server itself listens on every address, on the port in $PORT). Run in the folder
// scripts/install-agents installed the server into; its endpoint is "/mcp".
"use strict";

const net = require("node:net");
const path = require("node:path");
const { pathToFileURL } = require("node:url");

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function listenOnLoopback(...args) {
  const callback = args.find((argument) => typeof argument === "function");
  this.once("listening", () => process.stdout.write(`listening ${this.address().port}\n`));
  return listen.call(this, 0, "127.0.0.1", callback);
};

const entry = path.join(process.cwd(), "node_modules/@modelcontextprotocol/server-everything/dist/transports/streamableHttp.js");
import(pathToFileURL(entry).href);
