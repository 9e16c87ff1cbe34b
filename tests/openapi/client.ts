// A client of the service typed from its OpenAPI 3.1 document: the README's
// create, list, filter, change and delete of a city, through openapi-fetch
// and the types openapi-typescript wrote into ./schema.d.ts. Every answer is
// checked; the first wrong one ends the run with status 1.
//
//   node client.js <origin> [token]
//
// With a token every request carries it as a bearer token.
import createClient from "openapi-fetch";
import type { components, paths } from "./schema.js";

type City = components["schemas"]["CitiesResponse"];

// What the client uses of node's process object (node's own types are not installed).
declare const process: { argv: string[]; pid: number; exit(code: number): never };

const [origin, token] = process.argv.slice(2);
if (!origin) throw new Error("usage: client.js <origin> [token]");

const api = createClient<paths>({
  baseUrl: origin,
  headers: token ? { Authorization: `Bearer ${token}` } : {},
});

function check(cond: boolean, what: string): asserts cond {
  if (!cond) throw new Error(`client: ${what}`);
}

function one(message: string | { [key: string]: string } | undefined): string {
  check(typeof message === "string", `a text message, not ${JSON.stringify(message)}`);
  return message;
}

async function main(): Promise<void> {
  const name = `Cimahi ${process.pid} ${Date.now()}`;

  // Create: the answer carries a message only.
  const created = await api.POST("/cities", { body: { city_name: name, prov_id: 1 } });
  check(created.response.status === 200 && created.data !== undefined, `create: ${created.response.status}`);
  check(one(created.data.messages[0]) === "Cities successfully created", "create: message");

  // A page of the list, then the filtered list that finds the new row.
  const page = await api.GET("/cities", { params: { query: { limit: 2, page: 1 } } });
  check(page.response.status === 200 && page.data !== undefined, `list: ${page.response.status}`);
  check(Array.isArray(page.data.data) && page.data.data.length >= 1, "list: rows");
  const paging = page.data.meta;
  check(paging !== undefined && "count" in paging && (paging.count ?? 0) >= 1, "list: meta.count");

  const found = await api.GET("/cities", {
    // filter[city_name]=…&filter[prov_id]=1&filter[id][gte]=1
    params: { query: { filter: { city_name: name, prov_id: 1, "id][gte": 1 }, sort: "-id" } },
  });
  check(found.response.status === 200 && found.data !== undefined, `filter: ${found.response.status}`);
  const rows: City[] = found.data.data ?? [];
  check(rows.length === 1 && rows[0].city_name === name && rows[0].prov_id === 1, `filter: ${JSON.stringify(rows)}`);
  const id = rows[0].id;

  // A continued list is not counted: its meta holds the limit (and
  // next_after while rows follow), not the paging.
  const continued = await api.GET("/cities", { params: { query: { limit: 1, after: "" } } });
  check(continued.response.status === 200 && continued.data !== undefined, "after: status");
  const meta = continued.data.meta;
  check(meta !== undefined && meta.limit === 1 && !("count" in meta), `after: meta ${JSON.stringify(meta)}`);

  // A query the list cannot read is a 400 naming the parameter.
  const bad = await api.GET("/cities", { params: { query: { sort: "-id,-id" } } });
  check(bad.response.status === 400 && bad.error !== undefined, `bad sort: ${bad.response.status}`);
  check(one(bad.error.messages[0]).startsWith("sort:"), "bad sort: message");

  // Change, read back, delete; the row is then gone.
  const renamed = `${name} City`;
  const updated = await api.PUT("/cities/{id}", {
    params: { path: { id } },
    body: { id, city_name: renamed, prov_id: 1 },
  });
  check(updated.response.status === 200 && updated.data !== undefined, `update: ${updated.response.status}`);
  check(one(updated.data.messages[0]) === "Cities successfully updated", "update: message");

  const read = await api.GET("/cities/{id}", { params: { path: { id } } });
  check(read.response.status === 200 && read.data !== undefined, `read: ${read.response.status}`);
  check(read.data.data?.city_name === renamed, `read: ${JSON.stringify(read.data.data)}`);

  const deleted = await api.DELETE("/cities/{id}", { params: { path: { id } } });
  check(deleted.response.status === 200 && deleted.data !== undefined, `delete: ${deleted.response.status}`);
  check(one(deleted.data.messages[0]) === "Cities successfully deleted", "delete: message");

  const gone = await api.GET("/cities/{id}", { params: { path: { id } } });
  check(gone.response.status === 500 && gone.error !== undefined, `gone: ${gone.response.status}`);
  check(one(gone.error.messages[0]) === "record not found", "gone: message");

  // A body that fails validation: 422 with the failing fields by record name.
  const invalid = await api.POST("/cities", { body: { city_name: "", prov_id: 0 } });
  check(invalid.response.status === 422 && invalid.error !== undefined, `invalid: ${invalid.response.status}`);
  const fields = invalid.error.messages[0];
  check(typeof fields === "object" && "CityName" in fields, `invalid: ${JSON.stringify(fields)}`);

  console.log(`client: create, list, filter, update and delete of city ${id} passed`);
}

main().catch((e: unknown) => {
  console.error(e instanceof Error ? e.message : e);
  process.exit(1);
});
