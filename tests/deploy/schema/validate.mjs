// Validates every document of the YAML files given against the Kubernetes API's schema, as the
// API server would on `kubectl apply` (strict field validation): types, required fields,
// formats, and no field the API does not know. The schema comes with the npm package kubernetes-models (installed by
// scripts/deps from package-lock.json); nothing is fetched.
//
// Usage: node validate.mjs FILE.yaml...
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { parseAllDocuments } from "yaml";

const require = createRequire(import.meta.url);

// apps/v1 -> kubernetes-models/apps/v1/Deployment; the core group's v1 -> kubernetes-models/v1/...
function modelOf(apiVersion, kind) {
    if (!/^([a-z0-9.-]+\/)?v[0-9]+((alpha|beta)[0-9]+)?$/.test(apiVersion ?? "") || !/^[A-Za-z]+$/.test(kind ?? "")) {
        throw new Error(`apiVersion ${apiVersion} and kind ${kind} name no API type`);
    }
    try {
        return require(`kubernetes-models/${apiVersion}/${kind}`)[kind];
    } catch {
        throw new Error(`the API has no ${kind} in ${apiVersion}`);
    }
}

// The schema's compiled validators read every field they know by name and list the keys of
// objects that are maps (labels, for one). Reading the document through proxies shows the
// fields they never asked for: those the API does not know, as a misplaced or misspelt one.
function tracked(value, path, objects) {
    if (value === null || typeof value !== "object") {
        return value;
    }
    const entry = { path, value, read: new Set(), listed: false };
    objects.push(entry);
    const children = new Map();
    return new Proxy(value, {
        get(target, key, receiver) {
            const child = Reflect.get(target, key, receiver);
            if (typeof key !== "string") {
                return child;
            }
            entry.read.add(key);
            if (!children.has(key)) {
                children.set(key, tracked(child, `${path}/${key}`, objects));
            }
            return children.get(key);
        },
        ownKeys(target) {
            entry.listed = true;
            return Reflect.ownKeys(target);
        },
    });
}

function unknownFields(objects) {
    return objects
        .filter((entry) => !Array.isArray(entry.value) && !entry.listed)
        .flatMap((entry) => Object.keys(entry.value).filter((key) => !entry.read.has(key))
            .map((key) => `${entry.path}/${key}`));
}

let failures = 0;
let checked = 0;
for (const file of process.argv.slice(2)) {
    for (const doc of parseAllDocuments(readFileSync(file, "utf8"))) {
        if (doc.errors.length > 0) {
            console.log(`${file}: ${doc.errors.map((e) => e.message).join("; ")}`);
            failures++;
            continue;
        }
        const object = doc.toJS();
        if (object === null) {
            continue;
        }
        const name = `${file}: ${object.kind} ${object.metadata?.name}`;
        try {
            const Model = modelOf(object.apiVersion, object.kind);
            const objects = [];
            Model.prototype.validate.call(tracked(object, "", objects));
            const unknown = unknownFields(objects);
            if (unknown.length > 0) {
                throw new Error(`fields the API does not know: ${unknown.join(", ")}`);
            }
            console.log(`ok: ${name} (${object.apiVersion})`);
            checked++;
        } catch (error) {
            console.log(`FAIL: ${name}: ${error.message}`);
            failures++;
        }
    }
}
if (checked === 0 && failures === 0) {
    console.log("FAIL: no document to check");
    process.exit(1);
}
process.exit(failures === 0 ? 0 : 1);
