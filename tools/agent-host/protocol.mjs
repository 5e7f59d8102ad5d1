// The front end's protocol vocabulary as the stand-in sees it: the method table (parameter
// schemas) and the event union. Running from the source folder there is none (the front end's
// schemas are TypeScript); the build (build.mjs) puts the front end's own module in its place.
export const protocol = null;
