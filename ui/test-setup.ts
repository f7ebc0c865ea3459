// Every unit test starts with an empty document: what a test rendered is removed after it.
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => cleanup());
