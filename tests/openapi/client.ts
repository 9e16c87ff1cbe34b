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

// A row as lists and reads write it: every column is optional in its type,
// since `fields` may leave any of them out.
type City = components["schemas"]["CitiesRow"];
type ArticleRow = components["schemas"]["ArticlesRow"];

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
  check(id !== undefined, "filter: an id");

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
  await pages();
}

// The id of the one row a filtered list found.
function onlyId(found: { response: Response; data?: { data?: { id?: number }[] | null } }, what: string): number {
  const rows = found.data?.data ?? [];
  const id = rows[0]?.id;
  check(found.response.status === 200 && rows.length === 1 && id !== undefined, `${what}: ${found.response.status}, ${rows.length} rows`);
  return id;
}

// An article page and a front page, each in one request: the article with
// its categories, its files and its author, typed from the document.
async function pages(): Promise<void> {
  const stamp = `${process.pid}x${Date.now()}`;
  const when = "2026-05-01T08:00:00Z";
  const username = `editor${stamp}`;
  const user = await api.POST("/users", {
    body: {
      username, email: `${username}@example.id`, fullname: "Editor Portal", address: "Jl. Merdeka 1", phone_number: "0812",
      work_type: "staff", gender_type: "f", identity_type: "ktp", identity_number: "3201", date_of_birth: "1990-01-01",
      last_education: "s1", keycloak_id: stamp, user_role_id: 1, status_id: 1, user_levels_id: 1, created_by_id: 1,
      profile_picture_path: "p.png", is_active: true,
    },
  });
  check(user.response.status === 200, `create user: ${user.response.status} ${JSON.stringify(user.error)}`);
  const author = onlyId(await api.GET("/users", { params: { query: { filter: { username }, fields: "id" } } }), "user");

  const categories: number[] = [];
  for (const title of [`Banjir ${stamp}`, `Jakarta ${stamp}`]) {
    const made = await api.POST("/article-categories", {
      body: {
        title, description: "d", thumbnail_path: "t", thumbnail_url: "u", parent_id: 1, created_by_id: author, status_id: 1,
        is_publish: true, published_at: when, is_enabled: true, is_active: true,
      },
    });
    check(made.response.status === 200, `create category: ${made.response.status}`);
    categories.push(onlyId(await api.GET("/article-categories", { params: { query: { filter: { title }, fields: "id" } } }), "category"));
  }

  const title = `Banjir di Jakarta ${stamp}`;
  const made = await api.POST("/articles", {
    body: {
      title, slug: `banjir-${stamp}`, description: "Hujan deras", html_description: "<p>Air naik</p>", type_id: 1, tags: "banjir",
      thumbnail_path: "t", thumbnail_url: "u", page_url: "p", created_by_id: author, share_count: 1, view_count: 1,
      download_count: 1, status_id: 1, is_publish: true, published_at: when, is_active: true,
    },
  });
  check(made.response.status === 200, `create article: ${made.response.status}`);
  const article = onlyId(await api.GET("/articles", { params: { query: { filter: { title }, fields: "id" } } }), "article");
  for (const category_id of categories) {
    const linked = await api.POST("/article-category-details", { body: { article_id: article, category_id, is_active: true } });
    check(linked.response.status === 200, `link category: ${linked.response.status}`);
  }
  for (const file_name of ["a.jpg", "b.jpg"]) {
    const file = await api.POST("/article-files", {
      body: {
        article_id: article, file_path: `articles/${file_name}`, file_url: "u", file_name, file_thumbnail: "t", file_alt: "alt",
        width_pixel: "640", height_pixel: "480", size: "1", download_count: 1, created_by_id: author, status_id: 1,
        is_publish: true, published_at: when, is_active: true,
      },
    });
    check(file.response.status === 200, `create file: ${file.response.status}`);
  }

  // The article page.
  const page = await api.GET("/articles/{id}", {
    params: { path: { id: article }, query: { embed: "categories,files,created_by" } },
  });
  check(page.response.status === 200 && page.data !== undefined, `article page: ${page.response.status}`);
  const row: ArticleRow | undefined = page.data.data;
  check(row !== undefined && row.title === title, `article page: ${JSON.stringify(row)}`);
  check(row.categories?.[0]?.title === `Banjir ${stamp}` && row.categories.length === 2, `categories: ${JSON.stringify(row.categories)}`);
  check(row.files?.map((f) => f.file_name).join() === "a.jpg,b.jpg", `files: ${JSON.stringify(row.files)}`);
  check(row.created_by?.username === username, `author: ${JSON.stringify(row.created_by)}`);

  // The front page: the newest published articles as cards.
  const front = await api.GET("/articles", {
    params: {
      query: {
        filter: { is_publish: true }, sort: "-published_at", limit: 10, embed: "categories,files,created_by",
        fields: "id,title,published_at", "fields[categories]": "title", "fields[created_by]": "fullname",
      },
    },
  });
  check(front.response.status === 200 && front.data !== undefined, `front page: ${front.response.status}`);
  const cards: ArticleRow[] = front.data.data ?? [];
  const card = cards.find((c) => c.id === article);
  check(card !== undefined && card.categories?.[0]?.title === `Banjir ${stamp}`, `front page: ${JSON.stringify(cards)}`);
  check(card.created_by?.fullname === "Editor Portal" && card.files?.length === 2, `card: ${JSON.stringify(card)}`);

  // A search for its words finds it.
  const searched = await api.GET("/articles", { params: { query: { search: `banjir ${stamp}`, fields: "id" } } });
  check((searched.data?.data ?? []).some((r) => r.id === article), `search: ${JSON.stringify(searched.data)}`);

  console.log(`client: the article page and the front page of article ${article}, each in one request, passed`);
  await edits(article);
}

// What editors do: unpublish with a patch, create and read the new id from
// the answer, and lose a race with a stale tag.
async function edits(article: number): Promise<void> {
  const unpublished = await api.PATCH("/articles/{id}", { params: { path: { id: article } }, body: { is_publish: false } });
  check(unpublished.response.status === 200, `unpublish: ${unpublished.response.status}`);
  const reread = await api.GET("/articles/{id}", { params: { path: { id: article } } });
  check(reread.data?.data?.is_publish === false, `unpublished: ${JSON.stringify(reread.data?.data)}`);

  const made = await api.POST("/cities", {
    params: { header: { Prefer: "return=representation" } },
    body: { city_name: `Sukabumi ${process.pid}`, prov_id: 1 },
  });
  check(made.response.headers.get("preference-applied") === "return=representation", "create: Preference-Applied");
  const row = made.data?.data;
  check(row !== undefined && !Array.isArray(row) && row.city_name === `Sukabumi ${process.pid}`, `create: ${JSON.stringify(row)}`);
  const id = row.id;

  const read = await api.GET("/cities/{id}", { params: { path: { id } } });
  const tag = read.response.headers.get("etag") ?? "";
  check(tag.startsWith('"'), `a strong tag: ${tag}`);
  // A colleague saves first; the save made from the stale copy is refused.
  const first = await api.PATCH("/cities/{id}", {
    params: { path: { id }, header: { "If-Match": tag } },
    body: { city_name: "Sukabumi Kota" },
  });
  check(first.response.status === 200, `first save: ${first.response.status}`);
  const second = await api.PATCH("/cities/{id}", {
    params: { path: { id }, header: { "If-Match": tag } },
    body: { prov_id: 2 },
  });
  check(second.response.status === 412 && second.error !== undefined, `stale save: ${second.response.status}`);
  check(one(second.error.messages[0]) === "Precondition Failed", "stale save: message");
  const kept = await api.GET("/cities/{id}", { params: { path: { id } } });
  check(kept.data?.data?.city_name === "Sukabumi Kota" && kept.data.data.prov_id === 1, `kept: ${JSON.stringify(kept.data?.data)}`);
  console.log(`client: a patch, a create answering its row and a lost race on city ${id} passed`);
}

main().catch((e: unknown) => {
  console.error(e instanceof Error ? e.message : e);
  process.exit(1);
});
