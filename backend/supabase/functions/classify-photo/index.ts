// Entry of the deployed function; the local backend runs the same handler from handler.ts.
import { createHandler } from "./handler.ts";

Deno.serve(createHandler());
