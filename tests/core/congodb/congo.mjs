// Starts CongoDB, a MongoDB wire-protocol server written in JavaScript, on
// 127.0.0.1 and a port the system chooses, prints "mongodb://127.0.0.1:PORT"
// on one line and serves until SIGTERM or SIGINT (or until its standard input
// closes, so that a test that dies never leaves a server behind).
//
// Its package also names a mongod downloader and an ORM that the wire server
// does not use; package.json overrides stand them in with a small package so
// that `npm ci` installs without running or fetching anything else.
import { CongoServer } from "@push.rocks/smartmongo/dist_ts/congodb/index.js";

const server = new CongoServer({ port: 0, host: "127.0.0.1" });
await server.start();
// The server keeps the requested port (0); the socket knows the real one.
console.log(`mongodb://127.0.0.1:${server.server.address().port}`);

const stop = async () => {
  await server.stop();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
process.stdin.on("end", stop);
process.stdin.resume();
